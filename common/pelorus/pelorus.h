#pragma once
// Log file handler of the media service library, and its empty library class.
#include "pelorus_export.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

// Appends the message to "log_kordel.log" in the working directory as
// "[time tid=thread] level: message"; a file that cannot be opened loses the
// line silently. Safe on any thread.
PELORUS_EXPORT void logMessageHandler(QtMsgType type, const char* msg);

// The same handler in the form qInstallMessageHandler takes:
// qInstallMessageHandler(logMessageHandler) picks this overload.
PELORUS_EXPORT void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

namespace pelorus {
// The log line for one message, without the end of line.
PELORUS_EXPORT QString FormatLogLine(const QDateTime& time, quintptr threadId, QtMsgType type, const char* msg);
}

class PELORUS_EXPORT Pelorus {
public:
    Pelorus();
    ~Pelorus();
};
