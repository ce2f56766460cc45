#include "history/HistoryFormat.h"
#include "history/HistoryLocation.h"
#include "history/HistoryTime.h"
#include "history/UpdateLog.h"

#include <QJsonDocument>
#include <QTest>
#include <QTimeZone>

// What the front ends print and parse: the formats, locations, filter dates and the kept log.
class HistoryFormatTest : public QObject
{
    Q_OBJECT

    static UpdateRecord sample()
    {
        UpdateRecord r;
        r.id = 42;
        r.started = QDateTime(QDate(2026, 12, 8), QTime(3, 5, 40, 123), QTimeZone::utc());
        r.ended = r.started.addMSecs(12345);
        r.frontend = QStringLiteral("cli");
        r.unitHost = QStringLiteral("fd00::5");
        r.unitPort = 2323;
        r.fileName = QStringLiteral("fw.hex");
        r.sha256 = QStringLiteral("0123456789abcdef").repeated(4);
        r.recordsTotal = 601;
        r.recordsSent = 600;
        r.outcome = QStringLiteral("connection-lost");
        r.elapsedSeconds = 12.345;
        return r;
    }

private slots:
    void tableShowsOneAlignedLinePerRow()
    {
        UpdateRecord second = sample();
        second.id = 7;
        second.unitHost = QStringLiteral("10.0.0.1");
        second.recordsTotal = -1;
        const QStringList lines = HistoryFormat::table({sample(), second}).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 4); // header, two rows, the final newline
        QVERIFY(lines.at(0).startsWith(QLatin1String("ID  STARTED")));
        QCOMPARE(lines.at(1),
                 QStringLiteral("42  2026-12-08T03:05:40Z  [fd00::5]:2323  connection-lost  600/601   12.3 s"
                                "  fw.hex  0123456789ab"));
        QVERIFY2(lines.at(2).contains(
                     QLatin1String(" 7  2026-12-08T03:05:40Z  10.0.0.1:2323   connection-lost    600/?"
                                   "   12.3 s  fw.hex")),
                 qPrintable(lines.at(2)));

        // The line's columns come when a row has them, blank for the others.
        second.serial = QStringLiteral("40-1187");
        second.lot = QStringLiteral("WO 5521");
        second.fixture = QStringLiteral("bench-a");
        second.attempt = 2;
        const QStringList line = HistoryFormat::table({sample(), second}).split(QLatin1Char('\n'));
        QCOMPARE(
            line.at(0),
            QStringLiteral("ID  STARTED               UNIT            SERIAL   LOT      FIXTURE  OUTCOME "
                           "         ATTEMPT  RECORDS  ELAPSED  FILE    SHA256"));
        QCOMPARE(line.at(1),
                 QStringLiteral("42  2026-12-08T03:05:40Z  [fd00::5]:2323                             "
                                "connection-lost        1  600/601   12.3 s  fw.hex  0123456789ab"));
        QCOMPARE(line.at(2),
                 QStringLiteral(" 7  2026-12-08T03:05:40Z  10.0.0.1:2323   40-1187  WO 5521  bench-a  "
                                "connection-lost        2    600/?   12.3 s  fw.hex  0123456789ab"));
        QVERIFY(HistoryFormat::details(second).contains(QLatin1String("Attempt:       2\n")));
    }

    void controlCharactersAreEscapedForTheTerminal_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("shown");
        QTest::newRow("escape sequence") << QStringLiteral("a\x1b[31mred") << QStringLiteral("a\\033[31mred");
        QTest::newRow("tab and newline") << QStringLiteral("a\tb\nc\r") << QStringLiteral("a\\tb\\nc\\r");
        QTest::newRow("delete") << QStringLiteral("x\x7fy") << QStringLiteral("x\\177y");
        QTest::newRow("backslash") << QStringLiteral("C:\\fw") << QStringLiteral("C:\\\\fw");
        QTest::newRow("right-to-left override")
            << QString::fromUtf8("a\u202Eb") << QStringLiteral("a\\342\\200\\256b");
        QTest::newRow("C1 control") << QString(QChar(0x9b)) << QStringLiteral("\\302\\233");
        QTest::newRow("plain text stays")
            << QString::fromUtf8("Prüfung 1.hex") << QString::fromUtf8("Prüfung 1.hex");
    }
    void controlCharactersAreEscapedForTheTerminal()
    {
        QFETCH(QString, raw);
        QFETCH(QString, shown);
        QCOMPARE(HistoryFormat::escapeControls(raw), shown);
        UpdateRecord r = sample();
        r.fileName = raw;
        r.unitHost = raw;
        r.log = raw;
        const QString table = HistoryFormat::table({r});
        QVERIFY(table.contains(shown));
        const QString details = HistoryFormat::details(r);
        for (const QString& text : {table, details}) {
            for (const QChar c : text)
                QVERIFY2(c == QLatin1Char('\n') ||
                             (c.unicode() >= 0x20 && c.unicode() != 0x7f &&
                              !(c.unicode() >= 0x80 && c.unicode() <= 0x9f) && c.unicode() != 0x202e),
                         qPrintable(QString::number(c.unicode(), 16)));
        }
    }

    void jsonHasEveryKey()
    {
        UpdateRecord r = sample();
        r.log = QStringLiteral("line 1\nline \x1b 2");
        const QJsonObject object = HistoryFormat::json(r, true);
        for (const char* key : {"id",         "started",      "ended",         "frontend", "host",
                                "user",       "product",      "unit",          "file",     "size",
                                "sha256",     "records_sent", "records_total", "outcome",  "refusal_code",
                                "reason",     "elapsed",      "path",          "program",  "version",
                                "run",        "serial",       "lot",           "fixture",  "attempt",
                                "started_by", "log"})
            QVERIFY2(object.contains(QLatin1String(key)), key);
        QCOMPARE(object.value(QLatin1String("unit")).toString(), QStringLiteral("[fd00::5]:2323"));
        QCOMPARE(object.value(QLatin1String("started")).toString(),
                 QStringLiteral("2026-12-08T03:05:40.123Z"));
        QVERIFY(object.value(QLatin1String("size")).isNull()); // unknown
        QCOMPARE(object.value(QLatin1String("records_total")).toInt(), 601);
        QVERIFY(!HistoryFormat::json(r).contains(QLatin1String("log")));
        const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
        QVERIFY(line.contains("\\u001b") && !line.contains('\n'));
        r.ended = QDateTime();
        QVERIFY(HistoryFormat::json(r).value(QLatin1String("ended")).isNull());
    }

    void csvQuotesAndGuardsFormulas()
    {
        UpdateRecord r = sample();
        r.fileName = QStringLiteral("=HYPERLINK(\"http://x\",\"a, b\")");
        r.reason = QStringLiteral("two\r\nlines");
        r.product = QStringLiteral("@SUM(A1)");
        r.runId = QStringLiteral("-1+2");
        r.host = QStringLiteral("plain");
        r.serial = QStringLiteral("+40-1187");
        r.lot = QStringLiteral("WO 5521");
        r.attempt = 2;
        r.startedBy = QStringLiteral("line-3");
        const QString csv = HistoryFormat::csv({r});
        QVERIFY(csv.startsWith(QLatin1String(
            "id,started,ended,frontend,host,user,program,version,product,unit,file,path,size,"
            "sha256,records_sent,records_total,outcome,refusal_code,reason,elapsed,run,serial,lot,fixture,"
            "attempt,signer,started_by\r\n")));
        const QString row = csv.mid(HistoryFormat::csvHeader().size());
        QVERIFY(row.endsWith(QLatin1String("\r\n")));
        QVERIFY2(row.contains(QLatin1String(",\"'=HYPERLINK(\"\"http://x\"\",\"\"a, b\"\")\",")),
                 qPrintable(row));
        QVERIFY2(row.contains(QLatin1String(",\"two\r\nlines\",")), qPrintable(row));
        QVERIFY2(row.contains(QLatin1String(",'@SUM(A1),")), qPrintable(row));
        QVERIFY2(row.endsWith(QLatin1String(",'-1+2,'+40-1187,WO 5521,,2,,line-3\r\n")), qPrintable(row));
        QVERIFY2(
            row.startsWith(QLatin1String("42,2026-12-08T03:05:40.123Z,2026-12-08T03:05:52.468Z,cli,plain,")),
            qPrintable(row));
        QVERIFY(row.contains(QLatin1String(",,0123456789abcdef"))); // unknown size is an empty cell
    }

    void locationsParse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("shown");
        QTest::newRow("sqlite url") << QStringLiteral("sqlite:///var/lib/h.sqlite")
                                    << int(HistoryLocation::SQLite) << QStringLiteral("/var/lib/h.sqlite");
        QTest::newRow("plain path") << QStringLiteral("/tmp/a b.sqlite") << int(HistoryLocation::SQLite)
                                    << QStringLiteral("/tmp/a b.sqlite");
        QTest::newRow("percent in sqlite url")
            << QStringLiteral("sqlite:///tmp/a%20b.sqlite") << int(HistoryLocation::SQLite)
            << QStringLiteral("/tmp/a b.sqlite");
        QTest::newRow("postgresql")
            << QStringLiteral("postgresql://st%40x:p%3Aw%40d@db.example:6543/hist?connect_timeout=3")
            << int(HistoryLocation::PostgreSQL)
            << QStringLiteral("postgresql://st%40x@db.example:6543/hist?connect_timeout=3");
        QTest::newRow("default port")
            << QStringLiteral("postgres://u@db/hist") << int(HistoryLocation::PostgreSQL)
            << QStringLiteral("postgresql://u@db:5432/hist");
        QTest::newRow("ipv6 host") << QStringLiteral("postgresql://u:pw@[fd00::7]/hist")
                                   << int(HistoryLocation::PostgreSQL)
                                   << QStringLiteral("postgresql://u@[fd00::7]:5432/hist");
        QTest::newRow("unix socket") << QStringLiteral(
                                            "postgresql://u:pw@localhost/hist?host=/run/postgresql")
                                     << int(HistoryLocation::PostgreSQL)
                                     << QStringLiteral("postgresql://u@localhost/hist?host=/run/postgresql");
        QTest::newRow("empty") << QStringLiteral(" ") << int(HistoryLocation::Invalid) << QString();
        QTest::newRow("unknown scheme")
            << QStringLiteral("mysql://u:pw@h/db") << int(HistoryLocation::Invalid) << QString();
        QTest::newRow("no database") << QStringLiteral("postgresql://u:pw@h") << int(HistoryLocation::Invalid)
                                     << QString();
        QTest::newRow("bad port") << QStringLiteral("postgresql://u:pw@h:99999/db")
                                  << int(HistoryLocation::Invalid) << QString();
        QTest::newRow("bad timeout") << QStringLiteral("postgresql://u:pw@h/db?connect_timeout=soon")
                                     << int(HistoryLocation::Invalid) << QString();
        QTest::newRow("unknown option") << QStringLiteral("postgresql://u:pw@h/db?sslmode=x")
                                        << int(HistoryLocation::Invalid) << QString();
        QTest::newRow("sqlite with host")
            << QStringLiteral("sqlite://host/h.sqlite") << int(HistoryLocation::Invalid) << QString();
    }
    void locationsParse()
    {
        QFETCH(QString, text);
        QFETCH(int, kind);
        QFETCH(QString, shown);
        const HistoryLocation location = HistoryLocation::parse(text);
        QCOMPARE(int(location.kind()), kind);
        if (kind == HistoryLocation::Invalid) {
            QVERIFY(location.error().startsWith(QLatin1String("Invalid history location")));
            QVERIFY2(!location.error().contains(QLatin1String("pw")), qPrintable(location.error()));
        } else {
            QCOMPARE(location.display(), shown);
        }
    }

    void postgresqlUrlIsDecoded()
    {
        const HistoryLocation location = HistoryLocation::parse(
            QStringLiteral("postgresql://st%40x:p%3Aw%40d@db.example:6543/hist?connect_timeout=3"));
        QCOMPARE(location.user(), QStringLiteral("st@x"));
        QCOMPARE(location.password(), QStringLiteral("p:w@d"));
        QCOMPARE(location.host(), QStringLiteral("db.example"));
        QCOMPARE(location.port(), 6543);
        QCOMPARE(location.database(), QStringLiteral("hist"));
        QCOMPARE(location.connectTimeoutSeconds(), 3);
        QCOMPARE(location.redact(QStringLiteral("failed for p:w@d (p%3Aw%40d)")),
                 QStringLiteral("failed for *** (***)"));
    }

    void resolvePrefersExplicitThenEnvironmentThenDefault()
    {
        qputenv("UPLOADER_HISTORY", "postgresql://u@envhost/db");
        QCOMPARE(HistoryLocation::resolve(QStringLiteral("/tmp/x.sqlite")).filePath(),
                 QStringLiteral("/tmp/x.sqlite"));
        QCOMPARE(HistoryLocation::resolve(QString()).host(), QStringLiteral("envhost"));
        qputenv("UPLOADER_HISTORY", "nope://x");
        QVERIFY(HistoryLocation::resolve(QString()).error().startsWith(
            QLatin1String("UPLOADER_HISTORY: Invalid")));
        qunsetenv("UPLOADER_HISTORY");
        const HistoryLocation fallback = HistoryLocation::resolve(QString());
        QCOMPARE(fallback.kind(), HistoryLocation::SQLite);
        QVERIFY(fallback.filePath().endsWith(QLatin1String("/FirmwareUploader/history.sqlite")));
    }

    void filterBoundsCoverWholeDaysInUtc()
    {
        using HistoryTime::Bound;
        QCOMPARE(HistoryTime::format(HistoryTime::parseBound(QStringLiteral("2026-12-08"), Bound::Since)),
                 QStringLiteral("2026-12-08T00:00:00.000Z"));
        QCOMPARE(HistoryTime::format(HistoryTime::parseBound(QStringLiteral("2026-12-08"), Bound::Until)),
                 QStringLiteral("2026-12-08T23:59:59.999Z"));
        QCOMPARE(HistoryTime::format(
                     HistoryTime::parseBound(QStringLiteral("2026-12-08T05:00:00+02:00"), Bound::Until)),
                 QStringLiteral("2026-12-08T03:00:00.000Z"));
        QCOMPARE(
            HistoryTime::format(HistoryTime::parseBound(QStringLiteral("2026-12-08T05:00:00"), Bound::Since)),
            QStringLiteral("2026-12-08T05:00:00.000Z"));
        QVERIFY(!HistoryTime::parseBound(QStringLiteral("2026-13-08"), Bound::Since).isValid());
        QVERIFY(!HistoryTime::parseBound(QStringLiteral("yesterday"), Bound::Since).isValid());
    }

    void logKeepsDebugLinesUpToItsLimit()
    {
        UpdateLog log(3);
        log.append(QStringLiteral("Connecting"), false);
        for (int i = 0; i < 1500; ++i)
            log.append(QStringLiteral("TX %1").arg(i), true);
        log.append(QStringLiteral("two\nlines"), false);
        const QStringList lines = log.text().split(QLatin1Char('\n'));
        QCOMPARE(lines,
                 (QStringList{
                     QStringLiteral("Connecting"), QStringLiteral("TX 0"), QStringLiteral("TX 1"),
                     QStringLiteral("TX 2"), QStringLiteral("two lines"),
                     QStringLiteral("(1,497 more Debug lines left out: the history keeps the first 3.)")}));
        QCOMPARE(UpdateLog().text(), QString());
    }
};

QTEST_GUILESS_MAIN(HistoryFormatTest)
#include "tst_historyformat.moc"
