#include "session.h"

#include "FrameBufferManager.h"
#include "IMediaTransport.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace {
std::atomic<bool> g_interrupted{false};
}

void cliError(const QString& message)
{
    std::fprintf(stderr, "brevant-cli: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------

void CliClient::requestFrame()
{
    QMutexLocker lock(&m_frameLock);
    m_haveFrame = false;
    m_frame = QImage();
    m_wantFrame.store(true);
}

bool CliClient::takeFrame(QImage& out)
{
    QMutexLocker lock(&m_frameLock);
    if (!m_haveFrame)
        return false;
    out = m_frame;
    return true;
}

void CliClient::OnMediaOpenn(int result)
{
    if (result == 0)
        m_opened = true;
    CameraClient::OnMediaOpenn(result);
}

void CliClient::OnVideoConnectSuccess()
{
    m_videoUp = true;
    CameraClient::OnVideoConnectSuccess();
}

void CliClient::OnVideoReceived(const char* data, long size)
{
    ++m_received;
    CameraClient::OnVideoReceived(data, size);
}

// Decode thread: copy the picture out before the frame buffer goes on.
void CliClient::OnVideoDecodeed(FrameBuffer* frame, long size, long width, long height)
{
    m_decoded.fetch_add(1);
    if (frame && width > 0 && height > 0 && m_wantFrame.exchange(false)) {
        // RGB32 rows without padding.
        const long stride = width * 4;
        if (stride * height <= size) {
            QImage view(reinterpret_cast<const uchar*>(frame->GetBuffer()), int(width), int(height), int(stride),
                        QImage::Format_RGB32);
            QImage copy = view.copy();
            QMutexLocker lock(&m_frameLock);
            m_frame = copy;
            m_haveFrame = true;
        } else {
            m_wantFrame.store(true);
        }
    }
    CameraClient::OnVideoDecodeed(frame, size, width, height);
}

// ---------------------------------------------------------------------------

Session::Session(const QString& address, int timeoutMs, QTextStream& out, QObject* parent)
    : QObject(parent), m_client(new CliClient(this)), m_address(address), m_timeoutMs(timeoutMs), m_out(out)
{
    connect(m_client, &CameraClient::onConnectError, this, &Session::onConnectError);
    ClientDeviceStateManager::GetInstance()->AddDelegate(this);
}

Session::~Session()
{
    close();
    if (mpDeviceStateManager)
        mpDeviceStateManager->RemoveDelegate(this);
    delete m_client;
}

QString Session::host() const
{
    QString h;
    unsigned short port = 0;
    IMediaTransport::ParseAddress(m_address, h, port);
    return h;
}

void Session::setInterrupted()
{
    g_interrupted.store(true);
}

bool Session::interrupted()
{
    return g_interrupted.load();
}

bool Session::wait(const std::function<bool()>& pred, int timeoutMs)
{
    if (pred())
        return true;
    QEventLoop loop;
    QTimer poll;
    QTimer deadline;
    deadline.setSingleShot(true);
    bool ok = false;
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (pred()) {
            ok = true;
            loop.quit();
        } else if (m_lost || interrupted()) {
            loop.quit();
        }
    });
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(5);
    deadline.start(timeoutMs);
    loop.exec();
    return ok || pred();
}

int Session::open()
{
    m_client->CameraOpenn(m_address);
    if (m_client->GetStatus() == CameraClient::StatusClosed && !m_lost) {
        cliError(QString("cannot open camera at %1: the address was refused").arg(m_address));
        return ExitCamera;
    }
    wait([this] { return m_synced; }, m_timeoutMs);
    if (m_synced)
        return ExitOk;
    if (interrupted())
        return ExitOk;
    if (!m_client->opened()) {
        if (m_lost)
            cliError(QString("cannot connect to camera at %1: command channel refused or reset").arg(m_address));
        else
            cliError(QString("no answer from camera at %1 within %2 ms (command channel)").arg(m_address).arg(m_timeoutMs));
        return ExitCamera;
    }
    if (m_lost)
        return lostExit("state synchronisation");
    if (!m_snapshot)
        cliError(QString("camera at %1 sent no state snapshot within %2 ms").arg(m_address).arg(m_timeoutMs));
    else
        cliError(QString("camera at %1 did not confirm change notification within %2 ms").arg(m_address).arg(m_timeoutMs));
    return ExitProtocol;
}

int Session::openVideo()
{
    const StateType state = ClientDeviceStateManager::GetInstance()->CurrentStateType();
    // In its other states the camera sends no video unless asked for it.
    if (state != ST_Video && state != ST_VideoControl && m_client->source())
        m_client->source()->MediaConnect(true);
    if (wait([this] { return m_client->videoUp(); }, m_timeoutMs))
        return ExitOk;
    if (m_lost)
        return lostExit("video channel connection");
    if (interrupted())
        return ExitOk;
    cliError(QString("video channel to %1 (port 5544/5545) did not connect within %2 ms")
                 .arg(host())
                 .arg(m_timeoutMs));
    return ExitCamera;
}

int Session::lostExit(const QString& during)
{
    cliError(QString("lost camera at %1 during %2 (command channel closed)").arg(m_address, during));
    return ExitCamera;
}

void Session::close()
{
    m_printChanges = false;
    if (m_client->GetStatus() != CameraClient::StatusClosed)
        m_client->CameraClose(0);
}

void Session::onConnectError(int)
{
    m_lost = true;
}

QString Session::valueText(const ObjectValue& value)
{
    if (value.isNull())
        return QStringLiteral("null");
    if (value.isType<int>())
        return QString::number(value.data<int>());
    if (value.isType<unsigned int>())
        return QString::number(value.data<unsigned int>()) + QLatin1Char('u');
    if (value.isType<double>())
        return QString::number(value.data<double>());
    if (value.isType<QString>())
        return QLatin1Char('"') + value.data<QString>() + QLatin1Char('"');
    if (value.isType<QImage>()) {
        const QImage& image = value.data<QImage>();
        return QString("image %1x%2").arg(image.width()).arg(image.height());
    }
    return QStringLiteral("?");
}

void Session::printState()
{
    ClientDeviceStateManager& model = *ClientDeviceStateManager::GetInstance();
    const StateType state = model.CurrentStateType();
    m_out << "state " << stateTypeName(state) << '\n';
    if (state != ST_NONE) {
        const DeviceStateBase& current = model[state];
        for (int p = 1; p < PropertyTypeCount; ++p) {
            if (current.IsValidProperty(p))
                m_out << "  " << propertyTypeName(p) << ' ' << valueText(current[p]) << '\n';
        }
    }
    m_out.flush();
}

void Session::DeviceStateChanged(ClientDeviceStateManager* manager, StateType oldState)
{
    if (m_client->GetStatus() != CameraClient::StatusOpen)
        return;
    ++m_changes;
    if (!m_printChanges)
        return;
    if (oldState == ST_NONE) {
        // A new snapshot after a lost update: print the whole state again.
        printState();
        return;
    }
    m_out << "state: " << stateTypeName(oldState) << " -> " << stateTypeName(manager->CurrentStateType()) << '\n';
    m_out.flush();
}

void Session::DevicePropertyChanged(ClientDeviceStateManager* manager, StateType state, PropertyType property,
                                    const ObjectValue& oldValue)
{
    if (m_client->GetStatus() != CameraClient::StatusOpen)
        return;
    ++m_changes;
    if (!m_printChanges)
        return;
    m_out << stateTypeName(state) << '.' << propertyTypeName(property) << ": " << valueText(oldValue) << " -> "
          << valueText((*manager)[state][property]) << '\n';
    m_out.flush();
}

void Session::DeviceStateSynced(ClientDeviceStateManager*)
{
    m_snapshot = true;
}

void Session::DeviceStateNotifyEnabled(ClientDeviceStateManager*)
{
    m_synced = true;
}

void Session::DeviceStateNotSynced(ClientDeviceStateManager*)
{
}
