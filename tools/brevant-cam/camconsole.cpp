#include "camconsole.h"

#include "camdevice.h"
#include "camlog.h"
#include "camvideo.h"

#include <QSocketNotifier>
#include <QStringList>
#include <cstdio>
#include <unistd.h>

namespace {

const char* const kHelp = "commands: state NAME|N, play, pause, stop, freeze, capture, code N, busy N|real, drop, "
                          "clients, help, quit";

// A state by number (1 to 11) or by name, with or without "ST_", in any case.
int parseState(const QString& text)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (ok)
        return n >= 1 && n < int(StateTypeCount) ? n : -1;
    for (unsigned s = 1; s < StateTypeCount; ++s) {
        const QString name = QString::fromLatin1(stateTypeName(s));
        if (name.compare(text, Qt::CaseInsensitive) == 0 || name.mid(3).compare(text, Qt::CaseInsensitive) == 0)
            return int(s);
    }
    return -1;
}

} // namespace

CamConsole::CamConsole(CamDevice* device, CamVideoServer* video, QObject* parent)
    : QObject(parent)
    , m_device(device)
    , m_video(video)
{
}

void CamConsole::Open()
{
    m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CamConsole::onReadable);
}

void CamConsole::onReadable()
{
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
        // End of input: the camera goes on without its console.
        m_notifier->setEnabled(false);
        camlog::Cam(QStringLiteral("console closed"));
        return;
    }
    m_buffer.append(chunk, int(n));
    for (int end; (end = m_buffer.indexOf('\n')) >= 0;) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        if (m_overlong) {
            m_overlong = false;
            continue;
        }
        const QString answer = Run(QString::fromUtf8(line).trimmed());
        if (!answer.isEmpty()) {
            fputs(qPrintable(answer + QLatin1Char('\n')), stdout);
            fflush(stdout);
        }
    }
    if (m_buffer.size() > MaxLine) {
        // The rest of an endless line is not a command.
        m_buffer.clear();
        m_overlong = true;
        fputs("console: error line longer than 4096 bytes\n", stdout);
        fflush(stdout);
    }
}

QString CamConsole::Run(const QString& line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return QString();
    camlog::Cam(QStringLiteral("console %1").arg(line));
    const QString command = words.first().toLower();
    const QString arg = words.value(1);
    const QString ok = QStringLiteral("console: ok ");
    const QString error = QStringLiteral("console: error ");
    if (command == QLatin1String("help"))
        return ok + QString::fromLatin1(kHelp);
    if (command == QLatin1String("state")) {
        const int state = parseState(arg);
        if (state < 0)
            return error + QStringLiteral("no state '%1' (ST_Video to ST_Ready, or 1 to 11)").arg(arg);
        m_device->SwitchState(unsigned(state));
        return ok + QStringLiteral("state %1").arg(stateTypeName(m_device->CurrentState()));
    }
    if (command == QLatin1String("play")) {
        m_device->PlayFilm();
        return ok + QStringLiteral("play progress=%1").arg(m_device->FilmProgress());
    }
    if (command == QLatin1String("pause")) {
        if (m_device->CurrentState() != ST_VideoPlay)
            return error + QStringLiteral("no film is shown");
        m_device->PauseFilm();
        return ok + QStringLiteral("pause progress=%1").arg(m_device->FilmProgress());
    }
    if (command == QLatin1String("stop")) {
        if (!m_device->StopFilm())
            return error + QStringLiteral("no film is shown");
        return ok + QStringLiteral("stop state %1").arg(stateTypeName(m_device->CurrentState()));
    }
    if (command == QLatin1String("freeze")) {
        m_device->ApplyControl(nullptr, CDocCCommandPdu::Freeze, 0);
        return ok + QStringLiteral("freeze %1").arg(m_device->CurrentState() == ST_Freeze ? "on" : "off");
    }
    if (command == QLatin1String("capture")) {
        const QString name = m_device->Capture(nullptr);
        return name.isEmpty() ? error + QStringLiteral("capture refused") : ok + QStringLiteral("capture %1").arg(name);
    }
    if (command == QLatin1String("code")) {
        bool valid = false;
        const unsigned code = arg.toUInt(&valid);
        if (!valid)
            return error + QStringLiteral("code needs a number, not '%1'").arg(arg);
        m_device->ApplyControl(nullptr, code, 0);
        return ok
            + QStringLiteral("code %1 (%2) state %3")
                  .arg(code)
                  .arg(CamControlName(code))
                  .arg(stateTypeName(m_device->CurrentState()));
    }
    if (command == QLatin1String("busy")) {
        bool valid = false;
        const int n = arg.toInt(&valid);
        if (arg == QLatin1String("real")) {
            m_device->SetBusy(-1);
        } else if (!valid || n < 0 || n > 65535) {
            return error + QStringLiteral("busy needs 0 to 65535 or real, not '%1'").arg(arg);
        } else {
            m_device->SetBusy(n);
        }
        return ok + QStringLiteral("busy %1").arg(m_device->ReportedConnections());
    }
    if (command == QLatin1String("drop")) {
        const int sessions = m_device->CloseSessions(QStringLiteral("dropped by the console"));
        const int video = m_video ? m_video->DropClients(QStringLiteral("dropped by the console")) : 0;
        return ok + QStringLiteral("drop sessions=%1 video=%2").arg(sessions).arg(video);
    }
    if (command == QLatin1String("clients"))
        return ok
            + QStringLiteral("clients sessions=%1 video=%2")
                  .arg(m_device->SessionCount())
                  .arg(m_video ? m_video->ClientCount() : 0);
    if (command == QLatin1String("quit")) {
        emit quitRequested();
        return ok + QStringLiteral("quit");
    }
    return error + QStringLiteral("unknown command '%1' (try help)").arg(words.first());
}
