#include "session.h"

#include "FrameBufferManager.h"
#include "IMediaTransport.h"
#include "mclienttransport.h"
#include "mediaconnector.h"

#include <QEventLoop>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>

namespace {
std::atomic<int> g_signal {0};

QString lowerFirst(QString text)
{
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}
} // namespace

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

bool CliClient::OnCommdReceived(int type, QDataStream& stream)
{
    ++m_commands;
    return CameraClient::OnCommdReceived(type, stream);
}

void CliClient::OnVideoReceived(const char* data, long size)
{
    ++m_received;
    CameraClient::OnVideoReceived(data, size);
    emit videoReceived();
}

// Decode thread: copy the picture out before the frame buffer goes on.
void CliClient::OnVideoDecodeed(FrameBuffer* frame, long size, long width, long height)
{
    bool tell = m_decoded.fetch_add(1) == 0;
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
            tell = true;
        } else {
            m_wantFrame.store(true);
        }
    }
    CameraClient::OnVideoDecodeed(frame, size, width, height);
    if (tell)
        emit pictureDecoded();
}

// ---------------------------------------------------------------------------

Interrupt& Interrupt::instance()
{
    static Interrupt interrupt;
    return interrupt;
}

bool Interrupt::raised()
{
    return g_signal.load() != 0;
}

int Interrupt::exitCode()
{
    return ExitInterrupted + g_signal.load();
}

void Interrupt::raise(int signal)
{
    int none = 0;
    if (g_signal.compare_exchange_strong(none, signal))
        emit triggered();
}

// ---------------------------------------------------------------------------

Session::Session(const QString& address, int timeoutMs, QTextStream& out, QObject* parent)
    : QObject(parent)
    , m_client(new CliClient(this))
    , m_address(address)
    , m_timeoutMs(timeoutMs)
    , m_out(out)
{
    connect(m_client, &CameraClient::onConnectError, this, [this] {
        m_lost = true;
        emit changed();
    });
    connect(m_client, &CameraClient::onVideoConnectSuccess, this, [this] {
        m_videoUp = true;
        emit changed();
    });
    auto imageArrived = [this] {
        ++m_images;
        emit changed();
    };
    connect(m_client, &CameraClient::onImageShown, this, imageArrived);
    connect(m_client, &CameraClient::onHisimageUpdated, this, imageArrived);
    connect(m_client, &CameraClient::onPictureRefused, this, [this](int width, int height, int bufferBytes) {
        m_refusedPicture = QSize(width, height);
        m_frameBufferBytes = bufferBytes;
        emit changed();
    });
    connect(m_client, &CliClient::videoReceived, this, &Session::changed);
    // Queued: the decode thread emits it.
    connect(m_client, &CliClient::pictureDecoded, this, &Session::changed);
    connect(&Interrupt::instance(), &Interrupt::triggered, this, &Session::changed);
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

bool Session::wait(const std::function<bool()>& done, int timeoutMs)
{
    if (done())
        return true;
    if (m_lost || Interrupt::raised())
        return false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &Session::changed, &loop, [&] {
        if (done() || m_lost || Interrupt::raised())
            loop.quit();
    });
    deadline.start(timeoutMs);
    loop.exec();
    return done();
}

int Session::failed(const QString& step, const QString& timedOut, int timedOutExit, const QString& kept)
{
    const QString tail = kept.isEmpty() ? QString() : QStringLiteral("; ") + kept;
    if (m_lost) {
        cliError(QString("lost camera at %1 during %2 (%3)%4").arg(m_address, step, lossReason(), tail));
        return lostToRefusedData() ? ExitProtocol : ExitCamera;
    }
    if (Interrupt::raised()) {
        cliError(
            kept.isEmpty() ? QStringLiteral("interrupted, nothing written") : QStringLiteral("interrupted") + tail);
        return Interrupt::exitCode();
    }
    cliError(timedOut + tail);
    return timedOutExit;
}

// The command socket is the client's only socket right after CameraOpenn. A
// connection that failed at once has reported it already; the socket is
// still there (released later from the event loop) and tells why. Later
// errors are taken as the socket reports them: by the time the client tells
// of the loss, closing the session may have reset the socket.
void Session::watchCommandSocket()
{
    m_commandSocket = m_client->findChild<QTcpSocket*>();
    if (!m_commandSocket)
        return;
    if (m_commandSocket->error() != QAbstractSocket::UnknownSocketError)
        noteSocketError();
    connect(m_commandSocket, &QAbstractSocket::errorOccurred, this, &Session::noteSocketError);
    connect(m_commandSocket, &QIODevice::readyRead, this, [this] {
        m_commandBytes = true;
        m_lastCommandBytes.start();
    });
}

void Session::noteSocketError()
{
    if (m_socketError != QAbstractSocket::UnknownSocketError || !m_commandSocket)
        return;
    m_socketError = m_commandSocket->error();
    m_socketText = m_commandSocket->errorString();
}

// With the connection intact, the client ends a session on a camera that
// sends nothing for too long, or on what it cannot take as a frame.
bool Session::lostToRefusedData() const
{
    return m_socketError == QAbstractSocket::UnknownSocketError && m_commandBytes
        && m_lastCommandBytes.elapsed() < CMClientTransport::SilenceLimitMs;
}

QString Session::lossReason() const
{
    if (lostToRefusedData())
        return QStringLiteral("what it sent on the command channel is not a valid frame");
    if (m_socketError == QAbstractSocket::UnknownSocketError)
        return QString("no answer from the camera for more than %1 s").arg(CMClientTransport::SilenceLimitMs / 1000);
    if (m_socketError == QAbstractSocket::RemoteHostClosedError)
        return QStringLiteral("the camera closed the connection");
    return lowerFirst(m_socketText);
}

QString Session::connectFailure() const
{
    QString host;
    unsigned short port = 0;
    IMediaTransport::ParseAddress(m_address, host, port);
    switch (m_socketError) {
    case QAbstractSocket::HostNotFoundError:
        return QString("unresolvable host '%1' (%2)").arg(host, m_socketText);
    case QAbstractSocket::ConnectionRefusedError:
        return QString("connection refused (nothing listens on port %1)").arg(port);
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("timed out (no answer to the connection request)");
    case QAbstractSocket::NetworkError:
        // "Network unreachable", "Host unreachable", "Connection timed out"
        return lowerFirst(m_socketText);
    default:
        return lossReason();
    }
}

int Session::open()
{
    m_client->CameraOpenn(m_address);
    watchCommandSocket();
    if (m_client->GetStatus() == CameraClient::StatusClosed && !m_lost) {
        cliError(QString("cannot open camera at %1: the address was refused").arg(m_address));
        return ExitCamera;
    }
    if (wait([this] { return m_synced; }, m_timeoutMs))
        return ExitOk;
    if (!m_client->opened() && !Interrupt::raised()) {
        cliError(
            QString("cannot connect to camera at %1: %2")
                .arg(m_address,
                    m_lost ? connectFailure()
                           : QString("timed out after %1 ms (no answer to the connection request)").arg(m_timeoutMs)));
        return ExitCamera;
    }
    QString timedOut;
    if (!m_commandBytes)
        timedOut = QString("camera at %1 sent no state snapshot within %2 ms (nothing arrived on the command channel)");
    else if (m_client->commandFrames() == 0)
        timedOut = QString("camera at %1 sent no state snapshot within %2 ms: what it sent on the command channel is "
                           "not a valid frame");
    else if (!m_snapshot)
        timedOut = QString("camera at %1 sent no state snapshot within %2 ms");
    else
        timedOut = QString("camera at %1 did not confirm change notification within %2 ms");
    return failed("state synchronisation", timedOut.arg(m_address).arg(m_timeoutMs));
}

int Session::openVideo()
{
    const StateType state = ClientDeviceStateManager::GetInstance()->CurrentStateType();
    // In its other states the camera sends no video unless asked for it.
    if (state != ST_Video && state != ST_VideoControl && m_client->source())
        m_client->source()->MediaConnect(true);
    if (wait([this] { return m_videoUp; }, m_timeoutMs))
        return ExitOk;
    return failed("video channel connection",
        QString("video channel to %1 (port %2/%3) did not connect within %4 ms")
            .arg(host())
            .arg(CMediaConnector::MediaPort)
            .arg(CMediaConnector::MediaPort + 1)
            .arg(m_timeoutMs),
        ExitCamera);
}

QString Session::stateNote()
{
    // In its other states the camera sends no live video.
    const StateType state = ClientDeviceStateManager::GetInstance()->CurrentStateType();
    if (state == ST_Video || state == ST_VideoControl)
        return QString();
    return QString(" (the camera is in %1)").arg(stateTypeName(state));
}

QString Session::noPicture(int timeoutMs) const
{
    if (m_client->framesReceived() == 0)
        return QString("no video frames from %1 within %2 ms (video channel)%3")
            .arg(host())
            .arg(timeoutMs)
            .arg(stateNote());
    if (m_refusedPicture.isValid()) {
        const int mib = 1024 * 1024;
        const QString buffer = m_frameBufferBytes % mib == 0 ? QString("%1 MiB").arg(m_frameBufferBytes / mib)
                                                             : QString("%1 byte").arg(m_frameBufferBytes);
        return QString("decode: picture %1x%2 does not fit the %3 frame buffer")
            .arg(m_refusedPicture.width())
            .arg(m_refusedPicture.height())
            .arg(buffer);
    }
    return QString("decode: %1 video frames from %2, no picture decoded within %3 ms")
        .arg(m_client->framesReceived())
        .arg(host())
        .arg(timeoutMs);
}

void Session::close()
{
    m_printChanges = false;
    if (m_client->GetStatus() != CameraClient::StatusClosed)
        m_client->CameraClose(0);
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
    if (m_printChanges) {
        if (oldState == ST_NONE) {
            // A new snapshot after a lost update: print the whole state again.
            printState();
        } else {
            m_out << "state: " << stateTypeName(oldState) << " -> " << stateTypeName(manager->CurrentStateType())
                  << '\n';
            m_out.flush();
        }
    }
    emit changed();
}

void Session::DevicePropertyChanged(
    ClientDeviceStateManager* manager, StateType state, PropertyType property, const ObjectValue& oldValue)
{
    if (m_client->GetStatus() != CameraClient::StatusOpen)
        return;
    ++m_changes;
    if (m_printChanges) {
        m_out << stateTypeName(state) << '.' << propertyTypeName(property) << ": " << valueText(oldValue) << " -> "
              << valueText((*manager)[state][property]) << '\n';
        m_out.flush();
    }
    emit changed();
}

void Session::DeviceStateSynced(ClientDeviceStateManager*)
{
    m_snapshot = true;
    emit changed();
}

void Session::DeviceStateNotifyEnabled(ClientDeviceStateManager*)
{
    m_synced = true;
    emit changed();
}

void Session::DeviceStateNotSynced(ClientDeviceStateManager*) {}
