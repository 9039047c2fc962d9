#include "pelorus.h"

#include <QFile>
#include <QTextStream>
#include <QThread>

namespace {

// Indexed by QtMsgType; info messages (4) are logged like debug ones.
const char* const levelNames[] = {"info", "warn", "erro", "fatl", "info"};

const char* levelName(QtMsgType type)
{
    const int i = int(type);
    return i >= 0 && i < int(sizeof(levelNames) / sizeof(levelNames[0])) ? levelNames[i] : levelNames[0];
}

} // namespace

namespace pelorus {

QString FormatLogLine(const QDateTime& time, quintptr threadId, QtMsgType type, const char* msg)
{
    // One multi-argument arg() call: placeholders inside the message stay as
    // they are.
    return QStringLiteral("[%1 tid=%2] %3: %4")
        .arg(time.toString(QStringLiteral("yyMMdd hh:mm:ss:zzz")),
             QString::number(threadId),
             QLatin1String(levelName(type)),
             QString::fromLocal8Bit(msg ? msg : ""));
}

} // namespace pelorus

void logMessageHandler(QtMsgType type, const char* msg)
{
    const QString line = pelorus::FormatLogLine(QDateTime::currentDateTime(),
                                                 reinterpret_cast<quintptr>(QThread::currentThreadId()),
                                                 type, msg);
    QFile file(QStringLiteral("log_kordel.log"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    QTextStream stream(&file);
    stream << line << Qt::endl;
    file.close();
}

void logMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    logMessageHandler(type, msg.toLocal8Bit().constData());
}

Pelorus::Pelorus()
{
}

Pelorus::~Pelorus()
{
}
