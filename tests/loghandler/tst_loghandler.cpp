// Log file handler: line format, level names, placeholders kept, appending,
// no file when it is not installed, many threads at once.
#include "pelorus.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <thread>
#include <vector>

namespace {

const char* const LogFile = "log_kordel.log";

QStringList logLines()
{
    QFile f(LogFile);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromLocal8Bit(f.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Installs the handler for the life of the object.
struct Installed {
    QtMessageHandler previous;
    Installed() { previous = qInstallMessageHandler(logMessageHandler); }
    ~Installed() { qInstallMessageHandler(previous); }
};

const QRegularExpression lineShape(
    "^\\[(\\d{6} \\d{2}:\\d{2}:\\d{2}:\\d{3}) tid=(\\d+)\\] (info|warn|erro|fatl): (.*)$");

} // namespace

class TestLogHandler : public QObject {
    Q_OBJECT
private slots:
    void init();
    void formatLine_data();
    void formatLine();
    void installedHandlerWritesEveryLevel();
    void fatalIsWrittenAndReturns();
    void appendsToExistingFile();
    void noFileWhenNotInstalled();
    void unopenableFileIsIgnored();
    void manyThreads();
    void pelorusClass();
};

void TestLogHandler::init()
{
    QFile::remove(LogFile);
    QDir().rmdir(LogFile);
}

void TestLogHandler::formatLine_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<QString>("line");
    const QString at = "[240315 09:05:07:042 tid=3054] ";
    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("CMediaTransport::Close, status= 2")
                           << at + "info: CMediaTransport::Close, status= 2";
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray("x") << at + "info: x";
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("w") << at + "warn: w";
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("c") << at + "erro: c";
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("f") << at + "fatl: f";
    QTest::newRow("placeholders stay") << int(QtDebugMsg) << QByteArray("%1 of %2, %4%3 %%1")
                                       << at + "info: %1 of %2, %4%3 %%1";
    QTest::newRow("empty message") << int(QtWarningMsg) << QByteArray("") << at + "warn: ";
}

void TestLogHandler::formatLine()
{
    QFETCH(int, type);
    QFETCH(QByteArray, msg);
    QFETCH(QString, line);
    // 09:05:07.042 on 15 March 2024.
    const QDateTime t(QDate(2024, 3, 15), QTime(9, 5, 7, 42));
    QCOMPARE(pelorus::FormatLogLine(t, 3054, QtMsgType(type), msg.constData()), line);
}

void TestLogHandler::installedHandlerWritesEveryLevel()
{
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    {
        Installed handler;
        qDebug("%s", "first %1 %2");
        qInfo() << "second";
        qWarning("third");
        qCritical("fourth");
    }
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);
    const QStringList lines = logLines();
    QCOMPARE(lines.size(), 4);
    const QStringList levels = {"info", "info", "warn", "erro"};
    const QStringList texts = {"first %1 %2", "second", "third", "fourth"};
    const QString tid = QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()));
    for (int i = 0; i < 4; ++i) {
        const auto m = lineShape.match(lines[i]);
        QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
        const QDateTime stamp = QDateTime::fromString(m.captured(1), "yyMMdd hh:mm:ss:zzz").addYears(100);
        QVERIFY2(stamp >= before && stamp <= after, qPrintable(m.captured(1)));
        QCOMPARE(m.captured(2), tid);
        QCOMPARE(m.captured(3), levels[i]);
        QCOMPARE(m.captured(4), texts[i]);
    }
}

void TestLogHandler::fatalIsWrittenAndReturns()
{
    // Ending the process is Qt's business; the handler writes and returns.
    logMessageHandler(QtFatalMsg, "going down");
    const QStringList lines = logLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines[0].endsWith("] fatl: going down"));
}

void TestLogHandler::appendsToExistingFile()
{
    QFile f(LogFile);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("an older line\n");
    f.close();
    logMessageHandler(QtWarningMsg, "one");
    logMessageHandler(QtDebugMsg, "two");
    const QStringList lines = logLines();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QString("an older line"));
    QVERIFY(lines[1].endsWith("] warn: one"));
    QVERIFY(lines[2].endsWith("] info: two"));
}

void TestLogHandler::noFileWhenNotInstalled()
{
    qDebug("not for the file");
    qWarning("nor this");
    QVERIFY(!QFile::exists(LogFile));
}

void TestLogHandler::unopenableFileIsIgnored()
{
    // A directory where the file should be: the line is lost, nothing fails.
    QVERIFY(QDir().mkdir(LogFile));
    logMessageHandler(QtWarningMsg, "lost");
    QVERIFY(QFileInfo(LogFile).isDir());
    QVERIFY(QDir(LogFile).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

void TestLogHandler::manyThreads()
{
    constexpr int Threads = 4, Messages = 100;
    std::vector<std::thread> threads;
    QVector<quintptr> ids(Threads);
    {
        Installed handler;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([t, &ids]() {
                ids[t] = reinterpret_cast<quintptr>(QThread::currentThreadId());
                for (int i = 0; i < Messages; ++i)
                    qDebug("thread %d message %d", t, i);
            });
        for (auto& th : threads)
            th.join();
    }
    const QStringList lines = logLines();
    QCOMPARE(lines.size(), Threads * Messages);
    QMap<QString, int> perThread;
    for (const QString& line : lines) {
        const auto m = lineShape.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        ++perThread[m.captured(2)];
    }
    QCOMPARE(perThread.size(), Threads);
    for (quintptr id : ids)
        QCOMPARE(perThread.value(QString::number(id)), Messages);
}

void TestLogHandler::pelorusClass()
{
    Pelorus p;
    Q_UNUSED(p);
    QCOMPARE(sizeof(Pelorus), size_t(1));
}

BREVANT_TEST_MAIN(TestLogHandler)
#include "tst_loghandler.moc"
