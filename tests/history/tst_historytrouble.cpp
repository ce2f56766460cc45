#include "TestHistories.h"
#include "WaitUntil.h"

#include "history/HistoryReader.h"
#include "history/UpdateHistory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>

#include <unistd.h>

// Histories that cannot be used: each is reported once, nothing is overwritten, and recording
// never holds up the caller.
class HistoryTroubleTest : public QObject
{
    Q_OBJECT

    TestHistories m_histories;

    static QByteArray digest(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    }

    static UpdateRecord sample()
    {
        UpdateRecord r;
        r.frontend = QStringLiteral("cli");
        r.unitHost = QStringLiteral("10.0.0.9");
        r.unitPort = 23;
        return r;
    }

    // Three updates recorded; returns the warnings.
    static QStringList recordThree(const HistoryLocation& location)
    {
        UpdateHistory history;
        QStringList warnings;
        connect(&history, &UpdateHistory::warning, [&](const QString& text) { warnings << text; });
        history.open(location);
        for (int i = 0; i < 3; ++i)
            history.finish(history.begin(sample()), {QStringLiteral("succeeded"), {}, {}, 1, 1});
        waitUntil([&] { return !warnings.isEmpty(); }, 20000);
        history.close();
        return warnings;
    }

    // A history file with two rows, closed.
    QString goodFile(const QString& name)
    {
        const HistoryLocation location = HistoryLocation::sqliteFile(m_histories.tempPath(name));
        UpdateHistory history;
        history.open(location);
        for (int i = 0; i < 2; ++i)
            history.finish(history.begin(sample()), {QStringLiteral("succeeded"), {}, {}, 1, 1});
        history.close();
        return location.filePath();
    }

private slots:
    void unusableFileIsReportedAndNeverTouched_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("not a database") << QStringLiteral("text");
        QTest::newRow("malformed") << QStringLiteral("malformed");
        QTest::newRow("another program's database") << QStringLiteral("foreign");
    }
    void unusableFileIsReportedAndNeverTouched()
    {
        QFETCH(QString, kind);
        QString path = m_histories.tempPath(kind + QStringLiteral(".sqlite"));
        if (kind == QLatin1String("text")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            for (int i = 0; i < 200; ++i)
                file.write("These are someone's notes, not a database.\n");
        } else if (kind == QLatin1String("malformed")) {
            path = goodFile(QStringLiteral("malformed.sqlite"));
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.seek(100); // past the header: the page that holds the schema
            file.write(QByteArray(3000, '\x5a'));
        } else {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("foreign"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("CREATE TABLE contacts (name TEXT)")));
            db.close();
        }
        const QByteArray before = digest(path);
        const HistoryLocation location = HistoryLocation::sqliteFile(path);

        const QStringList warnings = recordThree(location);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(path) && warnings.first().contains(QLatin1String("left as it is")),
                 qPrintable(warnings.first()));
        QCOMPARE(UpdateHistory::checkWritable(location).kind, HistoryError::NotHistory);
        const HistoryRows rows = HistoryReader::list(location, {});
        QCOMPARE(rows.error.kind, HistoryError::NotHistory);
        QCOMPARE(digest(path), before);
        QCOMPARE(QDir(m_histories.tempPath(QString())).entryList({kind + QStringLiteral(".sqlite*")}).size(),
                 1);
    }

    void readOnlyFileIsReadButNotWritten()
    {
        const QString path = goodFile(QStringLiteral("readonly/history.sqlite"));
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        // The folder stays writable: SQLite keeps its shared-memory file beside the history.
        QVERIFY(QFile::setPermissions(QFileInfo(path).absolutePath(), QFileDevice::Permissions(0x7777)));
        QVERIFY(QFile::setPermissions(m_histories.tempPath(QString()), QFile::ReadOwner | QFile::WriteOwner |
                                                                           QFile::ExeOwner | QFile::ExeGroup |
                                                                           QFile::ExeOther));
        const QByteArray before = digest(path);

        // Root may write any file: then the helper runs as the unprivileged user nobody.
        // It runs from a copy beside the history, since the build folder may be closed to nobody.
        const QString program = m_histories.tempPath(QStringLiteral("history_test_writer"));
        QFile::remove(program);
        QVERIFY(QFile::copy(QStringLiteral(HISTORY_TEST_WRITER), program));
        QVERIFY(QFile::setPermissions(program, QFileDevice::Permissions(0x7555)));
        auto helper = [program](const QStringList& arguments) {
            QStringList command{program};
            if (geteuid() == 0)
                command = QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                      QStringLiteral("--clear-groups"), QStringLiteral("--")} +
                          command;
            QProcess process;
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(geteuid() == 0 ? QStringLiteral("setpriv") : command.takeFirst(),
                          command + arguments);
            process.waitForFinished(60000);
            return QString::fromUtf8(process.readAll());
        };
        const QString written = helper({QStringLiteral("try"), path});
        QVERIFY2(written.contains(QLatin1String("closed false")), qPrintable(written));
        QCOMPARE(written.count(QLatin1String("warning: ")), 1);
        QVERIFY2(written.contains(QLatin1String("cannot be written")) && written.contains(path),
                 qPrintable(written));

        const QString read = helper({QStringLiteral("read"), path});
        QVERIFY2(read.contains(QLatin1String("rows 2")) && read.contains(QLatin1String("check ReadOnly")),
                 qPrintable(read));
        QCOMPARE(digest(path), before);
    }

    void unreachableServerIsReportedOnceWithoutThePassword()
    {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort(); // free again once closed: nobody listens there
        }
        const HistoryLocation location = HistoryLocation::parse(
            QStringLiteral("postgresql://station:s3cr%40t@127.0.0.1:%1/history?connect_timeout=2").arg(port));
        QVERIFY(location.isValid());
        QCOMPARE(location.password(), QStringLiteral("s3cr@t"));

        const QStringList warnings = recordThree(location);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(QLatin1String("cannot be reached")), qPrintable(warnings.first()));
        const HistoryError check = UpdateHistory::checkWritable(location);
        QCOMPARE(check.kind, HistoryError::Unreachable);
        for (const QString& text : {warnings.first(), check.message, location.display()}) {
            QVERIFY2(!text.contains(QLatin1String("s3cr")), qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral("127.0.0.1:%1").arg(port)), qPrintable(text));
        }
    }

    void aServerThatNeverAnswersDoesNotHoldTheCaller()
    {
        // It accepts the connection and says nothing: the forwarder stays in its connect until the
        // socket closes. If begin() or finish() waited for the server, this test would hang.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        const HistoryLocation location = HistoryLocation::parse(
            QStringLiteral("postgresql://station@127.0.0.1:%1/history?connect_timeout=600")
                .arg(silent.serverPort()));
        UpdateHistory history;
        QSignalSpy warnings(&history, &UpdateHistory::warning);
        history.open(location);
        QVERIFY(waitUntil([&] { return silent.hasPendingConnections(); }, 20000));
        QTcpSocket* held = silent.nextPendingConnection();
        for (int i = 0; i < 200; ++i) {
            const HistoryHandle handle = history.begin(sample());
            history.addLine(handle, QStringLiteral("Connecting..."));
            history.finish(handle, {QStringLiteral("succeeded"), {}, {}, 1, 1});
        }
        QCOMPARE(warnings.size(), 0);
        QVERIFY(!history.close(100)); // gives up waiting for the server
        // Every update is on this computer, on its way.
        QCOMPARE(history.waitingAtClose(), 200);
        QCOMPARE(warnings.size(), 0);
        delete held; // the writer's connect fails now and its thread ends
        QTest::qWait(200);
    }
};

QTEST_GUILESS_MAIN(HistoryTroubleTest)
#include "tst_historytrouble.moc"
