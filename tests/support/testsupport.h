#pragma once
// Shared helpers for the test executables: an isolated settings/working folder,
// hex byte literals and log capture.
#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest/QtTest>

namespace testsupport {

// Bytes from text such as "23 03 FA 7F" (spaces optional).
QByteArray hex(const char* text);

// Points QSettings (XDG_CONFIG_HOME) and the working directory at a fresh
// temporary folder for the life of the object.
class IsolatedEnvironment {
public:
    IsolatedEnvironment();
    ~IsolatedEnvironment();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QString m_oldCwd;
};

// Records every Qt message while alive; forwards nothing.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString& text) const;
    void clear();

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString&);
    QtMessageHandler m_previous;
};

// Waits, processing events, until pred() holds or timeoutMs passes.
template <typename Pred>
bool waitFor(Pred pred, int timeoutMs = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

} // namespace testsupport

// QTEST_MAIN with an isolated settings location and working directory.
#define BREVANT_TEST_MAIN(TestClass)                                   \
    int main(int argc, char** argv)                                    \
    {                                                                  \
        testsupport::IsolatedEnvironment isolatedEnvironment;          \
        QCoreApplication app(argc, argv);                              \
        TestClass tc;                                                  \
        return QTest::qExec(&tc, argc, argv);                          \
    }

#define BREVANT_TEST_GUI_MAIN(TestClass)                               \
    int main(int argc, char** argv)                                    \
    {                                                                  \
        testsupport::IsolatedEnvironment isolatedEnvironment;          \
        QApplication app(argc, argv);                                  \
        TestClass tc;                                                  \
        return QTest::qExec(&tc, argc, argv);                          \
    }
