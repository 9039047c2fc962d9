#include "testsupport.h"

#include <QDir>
#include <QSettings>
#include <cstdlib>
#include <mutex>

namespace testsupport {

QByteArray hex(const char* text)
{
    QByteArray compact(text);
    compact.replace(' ', "");
    return QByteArray::fromHex(compact);
}

IsolatedEnvironment::IsolatedEnvironment()
{
    m_oldCwd = QDir::currentPath();
    const QByteArray dir = m_dir.path().toUtf8();
    qputenv("XDG_CONFIG_HOME", dir + "/config");
    qputenv("HOME", dir);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path() + "/config");
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path() + "/config");
    QDir::setCurrent(m_dir.path());
}

IsolatedEnvironment::~IsolatedEnvironment()
{
    QDir::setCurrent(m_oldCwd);
}

namespace {
std::mutex g_mutex;
QStringList g_lines;
}

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

void LogCapture::handler(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.append(msg);
}

QStringList LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

bool LogCapture::contains(const QString& text) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const QString& l : g_lines)
        if (l.contains(text))
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

} // namespace testsupport
