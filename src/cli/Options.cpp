#include "cli/Options.h"

#include "engine/Sha256Sidecar.h"
#include "engine/TextFormat.h"
#include "fleet/RunId.h"
#include "fleet/UnitList.h"
#include "history/HistoryLocation.h"
#include "history/LineText.h"
#include "settings/ProductVariant.h"

#include <QCommandLineParser>

#include <cmath>
#include <utility>

namespace {

// Longer waits than a day are typing mistakes, and would overflow the engine's timers.
constexpr double MaxSeconds = 86400;
constexpr double MaxTimeScale = 1000;

bool parseSeconds(const QString& option, const QString& text, double* seconds, QString* error)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value <= 0 || value > MaxSeconds) {
        *error = QStringLiteral("--%1 \"%2\": give a number of seconds above 0 and at most %3")
                     .arg(option, text)
                     .arg(MaxSeconds);
        return false;
    }
    *seconds = value;
    return true;
}

bool parseCount(const QString& option, const QString& text, int* count, QString* error)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 1) {
        *error = QStringLiteral("--%1 \"%2\": give a whole number of 1 or more").arg(option, text);
        return false;
    }
    *count = value;
    return true;
}

} // namespace

OptionsParser::OptionsParser(const ProductVariant* buildProduct, QString buildTitle, Features features)
    : m_buildProduct(buildProduct), m_buildTitle(std::move(buildTitle)), m_features(features)
{
}

QString OptionsParser::helpText(const ProductVariant* buildProduct)
{
    const QString defaultProduct = buildProduct ? buildProduct->modelName : QStringLiteral("none");
    return QStringLiteral(
               "Usage: uploader-cli [options] FIRMWARE.hex\n"
               "Writes an Intel HEX firmware file into one or more units over TCP, several at once.\n"
               "\n"
               "  --unit HOST[:PORT]     a unit to update; repeat for several (PORT defaults to the "
               "product's);\n"
               "                         an IPv6 address with a port in brackets: [ADDRESS]:PORT\n"
               "  --units FILE           units from a file: one HOST[:PORT] per line, optionally\n"
               "                         followed by the unit's serial number; blank lines and\n"
               "                         # comments allowed\n"
               "  --lot TEXT             the lot or work order of every update, for the history\n"
               "  --retries N            try an update again up to N times (0-10, default 0) after\n"
               "                         no connection, a lost connection or no reply\n"
               "  --failed-from RUN      update the units of run RUN (its id in the history) whose\n"
               "                         update did not succeed, instead of --unit/--units\n"
               "  --watch                watch each unit's address until Ctrl+C and update every unit\n"
               "                         placed there once\n"
               "  --product NAME         %1 (case-insensitive);\n"
               "                         default: the product of this build (%2)\n"
               "  --parallel N           at most N units at once (default: all)\n"
               "  --check                check the file and print its summary; connect to nothing\n"
               "  --json                 JSON Lines on standard output instead of the human display\n"
               "  --verbose              also the lines the window shows only with Debug\n"
               "  --slow                 30 ms before each record, as Tools > Slow\n"
               "  --repeat N             N complete updates per unit, one after another (a unit stops\n"
               "                         at its first failure)\n"
               "  --keep-going           with --repeat, a unit goes on after a failed update (the\n"
               "                         exit status still says that one failed)\n"
               "  --expect-sha256 HEX    the firmware file must have this SHA-256, or nothing is sent\n"
               "  --allowed-signers FILE only firmware signed by a key in this OpenSSH allowed-signers\n"
               "                         file is sent (namespace \"firmware\")\n"
               "  --revoked-keys FILE    keys revoked since (a list ssh-keygen -r reads)\n"
               "  --signature FILE       the file's signature (default: FW.sig beside it)\n"
               "  --connect-timeout S    seconds to wait for a connection (default 3.3)\n"
               "  --reply-timeout S      seconds to wait for each reply (default 15)\n"
               "  --history URL          record every update there: sqlite:///path/file.sqlite or\n"
               "                         postgresql://user:password@host:port/database (default:\n"
               "                         $UPLOADER_HISTORY, else %3)\n"
               "  --history-required     refuse to start (exit 2) when the history cannot be written;\n"
               "                         otherwise a history that fails gives a warning and the\n"
               "                         updates run all the same\n"
               "  --no-history           record nothing (e.g. rehearsals against simulated units)\n"
               "  --log-dir DIR          also write each update's log to a file of its own in DIR\n"
               "  --help                 this text\n"
               "  --version              the build's title and version\n"
               "\n"
               "Exit status: 0 every unit updated, 1 one or more failed, 2 usage error,\n"
               "3 the firmware file failed the check or its signature (nothing sent), 130 interrupted.\n"
               "\n"
               "       uploader-cli history [--history URL] [filters] [--json | --csv]\n"
               "       uploader-cli history --show ID | --prune-before DATE\n"
               "Prints the latest recorded updates; see uploader-cli history --help.\n")
        .arg(ProductVariants::namesForCommandLine(), defaultProduct, HistoryLocation::defaultFile());
}

bool OptionsParser::parse(const QStringList& arguments, Options* options, QString* error) const
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption unit(QStringLiteral("unit"), {}, QStringLiteral("HOST[:PORT]"));
    const QCommandLineOption units(QStringLiteral("units"), {}, QStringLiteral("FILE"));
    const QCommandLineOption product(QStringLiteral("product"), {}, QStringLiteral("NAME"));
    const QCommandLineOption parallel(QStringLiteral("parallel"), {}, QStringLiteral("N"));
    const QCommandLineOption check(QStringLiteral("check"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption verbose(QStringLiteral("verbose"));
    const QCommandLineOption slow(QStringLiteral("slow"));
    const QCommandLineOption repeat(QStringLiteral("repeat"), {}, QStringLiteral("N"));
    const QCommandLineOption connectTimeout(QStringLiteral("connect-timeout"), {}, QStringLiteral("S"));
    const QCommandLineOption replyTimeout(QStringLiteral("reply-timeout"), {}, QStringLiteral("S"));
    const QCommandLineOption keepGoing(QStringLiteral("keep-going"));
    const QCommandLineOption retries(QStringLiteral("retries"), {}, QStringLiteral("N"));
    const QCommandLineOption lot(QStringLiteral("lot"), {}, QStringLiteral("TEXT"));
    const QCommandLineOption failedFrom(QStringLiteral("failed-from"), {}, QStringLiteral("RUN"));
    const QCommandLineOption watch(QStringLiteral("watch"));
    const QCommandLineOption expectSha256(QStringLiteral("expect-sha256"), {}, QStringLiteral("HEX"));
    const QCommandLineOption allowedSigners(QStringLiteral("allowed-signers"), {}, QStringLiteral("FILE"));
    const QCommandLineOption revokedKeys(QStringLiteral("revoked-keys"), {}, QStringLiteral("FILE"));
    const QCommandLineOption signature(QStringLiteral("signature"), {}, QStringLiteral("FILE"));
    const QCommandLineOption timeScale(QStringLiteral("time-scale"), {}, QStringLiteral("X"));
    const QCommandLineOption history(QStringLiteral("history"), {}, QStringLiteral("URL"));
    const QCommandLineOption historyRequired(QStringLiteral("history-required"));
    const QCommandLineOption noHistory(QStringLiteral("no-history"));
    const QCommandLineOption logDir(QStringLiteral("log-dir"), {}, QStringLiteral("DIR"));
    const QCommandLineOption help(QStringList{QStringLiteral("help"), QStringLiteral("h")});
    const QCommandLineOption version(QStringLiteral("version"));
    parser.addOptions({unit,        units,     product,    parallel,        check,        json,
                       verbose,     slow,      repeat,     connectTimeout,  replyTimeout, keepGoing,
                       retries,     lot,       failedFrom, watch,           expectSha256, allowedSigners,
                       revokedKeys, signature, history,    historyRequired, noHistory,    logDir,
                       help,        version});
    if (m_features == Features::Testing)
        parser.addOption(timeScale);

    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return false;
    }
    Options result;
    if (parser.isSet(help)) {
        result.action = Options::Action::Help;
        *options = result;
        return true;
    }
    if (parser.isSet(version)) {
        result.action = Options::Action::Version;
        *options = result;
        return true;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        *error = QStringLiteral("no firmware file given");
        return false;
    }
    if (positional.size() > 1) {
        *error = QStringLiteral("one firmware file only, got %1: %2")
                     .arg(positional.size())
                     .arg(TextFormat::escaped(positional.join(QStringLiteral(", "))));
        return false;
    }
    result.firmwarePath = positional.first();
    result.json = parser.isSet(json);
    result.verbose = parser.isSet(verbose);
    result.slow = parser.isSet(slow);
    result.keepGoing = parser.isSet(keepGoing);

    QList<const QCommandLineOption*> singles{
        &units,  &product, &parallel, &repeat,     &connectTimeout, &replyTimeout, &expectSha256, &history,
        &logDir, &retries, &lot,      &failedFrom, &allowedSigners, &revokedKeys,  &signature};
    if (m_features == Features::Testing)
        singles << &timeScale; // asking the parser of an option it lacks would be an error of its own
    for (const QCommandLineOption* single : std::as_const(singles)) {
        if (parser.values(*single).size() > 1) {
            *error = QStringLiteral("--%1 given more than once").arg(single->names().first());
            return false;
        }
    }

    result.product = m_buildProduct;
    if (parser.isSet(product)) {
        result.product = ProductVariants::named(parser.value(product));
        if (!result.product) {
            *error = QStringLiteral("unknown product \"%1\"; known products: %2")
                         .arg(parser.value(product), ProductVariants::namesForCommandLine());
            return false;
        }
    }
    if (parser.isSet(expectSha256)) {
        const QString hex = parser.value(expectSha256).trimmed();
        if (!Sha256::isHex(hex)) {
            *error = QStringLiteral("--expect-sha256 \"%1\": give the 64 hex digits of a SHA-256")
                         .arg(TextFormat::escaped(parser.value(expectSha256)));
            return false;
        }
        result.expectedSha256 = hex.toLower();
    }
    result.allowedSigners = parser.value(allowedSigners);
    result.revokedKeys = parser.value(revokedKeys);
    result.signaturePath = parser.value(signature);
    if (result.allowedSigners.isEmpty() && (parser.isSet(revokedKeys) || parser.isSet(signature))) {
        *error = QStringLiteral("--%1 needs --allowed-signers")
                     .arg(parser.isSet(revokedKeys) ? QStringLiteral("revoked-keys")
                                                    : QStringLiteral("signature"));
        return false;
    }
    if (parser.isSet(check)) {
        result.action = Options::Action::Check;
        *options = result;
        return true;
    }
    if (!result.product) {
        *error = QStringLiteral("this build (\"%1\") is for no known product; name one with --product (%2)")
                     .arg(m_buildTitle, ProductVariants::namesForCommandLine());
        return false;
    }

    if (parser.isSet(parallel) &&
        !parseCount(QStringLiteral("parallel"), parser.value(parallel), &result.parallel, error))
        return false;
    if (parser.isSet(repeat) &&
        !parseCount(QStringLiteral("repeat"), parser.value(repeat), &result.repeat, error))
        return false;
    if (parser.isSet(connectTimeout) &&
        !parseSeconds(QStringLiteral("connect-timeout"), parser.value(connectTimeout),
                      &result.connectTimeoutSeconds, error))
        return false;
    if (parser.isSet(replyTimeout) &&
        !parseSeconds(QStringLiteral("reply-timeout"), parser.value(replyTimeout),
                      &result.replyTimeoutSeconds, error))
        return false;
    if (m_features == Features::Testing && parser.isSet(timeScale)) {
        bool ok = false;
        const double scale = parser.value(timeScale).toDouble(&ok);
        if (!ok || !std::isfinite(scale) || scale <= 0 || scale > MaxTimeScale) {
            *error = QStringLiteral("--time-scale \"%1\": give a number above 0 and at most %2")
                         .arg(parser.value(timeScale))
                         .arg(MaxTimeScale);
            return false;
        }
        result.timeScale = scale;
    }

    if (parser.isSet(retries)) {
        bool ok = false;
        result.retries = parser.value(retries).toInt(&ok);
        if (!ok || result.retries < 0 || result.retries > Options::MaxRetries) {
            *error = QStringLiteral("--retries \"%1\": give a whole number from 0 to %2")
                         .arg(TextFormat::escaped(parser.value(retries)))
                         .arg(Options::MaxRetries);
            return false;
        }
    }
    if (parser.isSet(lot)) {
        result.lot = LineText::checked(parser.value(lot));
        if (result.lot.isEmpty()) {
            *error = QStringLiteral("--lot \"%1\": give printable text of 1 to %2 characters")
                         .arg(TextFormat::escaped(parser.value(lot)))
                         .arg(LineText::MaxLength);
            return false;
        }
    }

    result.noHistory = parser.isSet(noHistory);
    result.historyRequired = parser.isSet(historyRequired);
    if (result.noHistory && (parser.isSet(history) || result.historyRequired)) {
        *error = QStringLiteral("--no-history records nothing: it goes with neither --history nor "
                                "--history-required");
        return false;
    }
    if (parser.isSet(history)) {
        result.historyLocation = parser.value(history).trimmed();
        const HistoryLocation location = HistoryLocation::parse(result.historyLocation);
        if (result.historyLocation.isEmpty() || !location.isValid()) {
            *error = QStringLiteral("--history: %1").arg(location.error());
            return false;
        }
    }
    if (parser.isSet(logDir)) {
        result.logDir = parser.value(logDir);
        if (result.logDir.isEmpty()) {
            *error = QStringLiteral("--log-dir: give a folder");
            return false;
        }
    }

    result.watch = parser.isSet(watch);
    if (result.watch && (parser.isSet(repeat) || parser.isSet(parallel) || parser.isSet(failedFrom) ||
                         parser.isSet(logDir))) {
        *error = QStringLiteral("--watch updates each unit placed once, all at once: it goes with none of "
                                "--repeat, --parallel, --failed-from and --log-dir");
        return false;
    }
    if (parser.isSet(failedFrom)) {
        if (parser.isSet(unit) || parser.isSet(units)) {
            *error = QStringLiteral("--failed-from takes its units from the history: it goes with neither "
                                    "--unit nor --units");
            return false;
        }
        if (result.noHistory) {
            *error = QStringLiteral("--failed-from reads the history: it does not go with --no-history");
            return false;
        }
        result.failedFrom = parser.value(failedFrom).trimmed().toLower();
        if (!RunId::isValid(result.failedFrom)) {
            *error = QStringLiteral("--failed-from \"%1\": give a run's id, 12 hex digits")
                         .arg(TextFormat::escaped(parser.value(failedFrom)));
            return false;
        }
        *options = result;
        return true;
    }

    UnitList list(result.product->hasConnectionDefaults ? result.product->defaultPort : QString());
    for (const QString& text : parser.values(unit))
        if (!list.addArgument(text, error))
            return false;
    if (parser.isSet(units) && !list.addFile(parser.value(units), error))
        return false;
    if (list.units().isEmpty()) {
        *error =
            QStringLiteral("no unit given: name one with --unit HOST[:PORT] or a file with --units FILE");
        return false;
    }
    result.units = list.units();
    result.warnings = list.warnings();
    *options = result;
    return true;
}
