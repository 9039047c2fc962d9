#include "clilog.h"

#include <QRegularExpression>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace clilog {

namespace {

std::atomic<bool> g_verbose {false};
std::mutex g_lock;
QString g_writeFailure;

// "CMp4FileWriter::writePacketLocked, write failed. error= -28": the code is
// an FFmpeg error, which is a negated errno for the system's errors.
QString failureText(const QString& line)
{
    static const QRegularExpression code(QStringLiteral("error=\\s*(-?\\d+)"));
    const QRegularExpressionMatch m = code.match(line);
    const int n = m.hasMatch() ? m.captured(1).toInt() : 0;
    if (n < 0 && n > -4096)
        return QString::fromLocal8Bit(std::strerror(-n));
    return n ? QStringLiteral("write error %1").arg(n) : QStringLiteral("write error");
}

void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type >= QtWarningMsg && text.startsWith(QLatin1String("CMp4FileWriter::"))
        && text.contains(QLatin1String("failed"))) {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_writeFailure.isEmpty())
            g_writeFailure = failureText(text);
    }
    if (g_verbose.load() || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

void install()
{
    qInstallMessageHandler(handler);
}

void setVerbose(bool on)
{
    g_verbose.store(on);
}

void clearWriteFailure()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_writeFailure.clear();
}

QString writeFailure()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_writeFailure;
}

} // namespace clilog
