#include "ibberylog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QDebug>
#include <QLoggingCategory>

#include <cstdio>
#include <mutex>

namespace {

void forward(void* avcl, int level, const char* fmt, va_list args)
{
    // Damaged live video makes the decoder chatty; only errors are worth a line.
    if (level > AV_LOG_ERROR || !QLoggingCategory::defaultCategory()->isDebugEnabled())
        return;
    char line[512];
    int prefix = 1;
    av_log_format_line2(avcl, level, fmt, args, line, int(sizeof line), &prefix);
    qDebug().noquote() << "libav," << QByteArray(line).trimmed();
}

} // namespace

void ibberyInstallLog()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(forward); });
}
