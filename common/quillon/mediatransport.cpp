#include "mediatransport.h"

#include "mediabuffer.h"
#include "peloruspdu.h"

#include <QDateTime>
#include <QDebug>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <cstring>

namespace {

quint32 readLE32(const void* p)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

} // namespace

// ---------------------------------------------------------------------------
// IMediaTransport helpers

QString IMediaTransport::MakeAddress(QString const& host, unsigned short port)
{
    return host + QLatin1Char(':') + QString::number(port);
}

bool IMediaTransport::ParseAddress(QString const& address, QString& host, unsigned short& port)
{
    const int colon = address.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    host = address.left(colon);
    bool ok = false;
    const int value = address.mid(colon + 1).toInt(&ok, 10);
    port = ok ? static_cast<unsigned short>(value) : 0;
    return true;
}

QString IMediaTransport::GetLocalIPAddress()
{
    const QHostInfo info = QHostInfo::fromName(QHostInfo::localHostName());
    for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address.toString();
    }
    const QList<QHostAddress> all = QNetworkInterface::allAddresses();
    const QString ip = all.isEmpty() ? QString() : all.first().toString();
    qWarning().nospace().noquote() << "IMediaTransport::getlocalIP, my ip=" << ip;
    return ip;
}

// ---------------------------------------------------------------------------
// CCommandFrameReader

CCommandFrameReader::CCommandFrameReader() : m_buffer(new char[MaxBodyLength]) {}

CCommandFrameReader::~CCommandFrameReader()
{
    delete[] m_buffer;
}

void CCommandFrameReader::Reset()
{
    m_header.ResetType();
    m_pending = false;
    m_bodyLength = 0;
}

void CCommandFrameReader::Discard(QIODevice& device)
{
    const qint64 n = device.bytesAvailable();
    if (n > 0)
        device.skip(n);
}

CCommandFrameReader::Result CCommandFrameReader::ReadFrame(QIODevice& device)
{
    if (!m_pending) {
        if (device.bytesAvailable() < qint64(MinFrameLength))
            return NeedMore;
        QDataStream stream(&device);
        stream.setByteOrder(IMediaTransport::SysByteOrder());
        if (!m_header.Decode(stream))
            qWarning() << "m_commdPdu.Decode failed.";
        // The length is checked before any wait for the body, so that a peer
        // cannot make the socket buffer grow without bound. A body shorter than
        // 4 bytes (length below 12) has no room for the trailer.
        m_bodyLength = m_header.GetBodyLength();
        if (m_bodyLength < MinFrameLength - HeaderLength || m_bodyLength > MaxBodyLength) {
            m_pending = false;
            Discard(device);
            return BadLength;
        }
        m_pending = true;
    }
    if (device.bytesAvailable() < qint64(m_bodyLength))
        return NeedMore;
    m_pending = false;
    if (device.read(m_buffer, m_bodyLength) != qint64(m_bodyLength)) {
        Discard(device);
        return BadLength;
    }
    const unsigned int type = m_header.GetType();
    if (PduType::InRange(type) && ~readLE32(m_buffer + m_bodyLength - 4) != type) {
        Discard(device);
        return BadTrailer;
    }
    return Frame;
}

// ---------------------------------------------------------------------------
// CVideoFrameReader

void CVideoFrameReader::Reset()
{
    m_pending = false;
    std::memset(m_header, 0, sizeof m_header);
    m_bodyLength = 0;
    m_payloadLength = 0;
}

void CVideoFrameReader::Discard(QIODevice& device)
{
    const qint64 n = device.bytesAvailable();
    if (n > 0)
        device.skip(n);
}

CVideoFrameReader::Result CVideoFrameReader::ReadFrame(QIODevice& device)
{
    if (!m_buffer) {
        m_pending = false;
        Discard(device);
        return NoBuffer;
    }
    if (!m_pending) {
        if (device.bytesAvailable() < qint64(HeaderLength))
            return NeedMore;
        if (device.read(reinterpret_cast<char*>(m_header), HeaderLength) != qint64(HeaderLength)) {
            Discard(device);
            return BadLength;
        }
        if (readLE32(m_header + 8) != Magic) {
            Discard(device);
            return BadMagic;
        }
        const quint32 total = readLE32(m_header + 4);
        const quint32 payload = readLE32(m_header + 16);
        if (total < MinFrameLength || total - HeaderLength > BufferLength || payload > total - MinFrameLength) {
            Discard(device);
            return BadLength;
        }
        m_bodyLength = total - HeaderLength;
        m_payloadLength = payload;
        m_pending = true;
    }
    // Only the body is awaited here: a short frame must not wait for bytes of the next one.
    if (device.bytesAvailable() < qint64(m_bodyLength))
        return NeedMore;
    m_pending = false;
    if (device.read(m_buffer, m_bodyLength) != qint64(m_bodyLength)) {
        Discard(device);
        return BadLength;
    }
    if (readLE32(m_buffer + m_bodyLength - 4) != quint32(~readLE32(m_header))) {
        Discard(device);
        return BadTrailer;
    }
    return Frame;
}

// ---------------------------------------------------------------------------
// CMediaTransport

CMediaTransport::CMediaTransport(QObject* parent)
    : QEventLoop(parent), m_lastReceive(QDateTime::currentMSecsSinceEpoch())
{
    qDebug() << "CMediaTransport::CMediaTransport, create. no identity";
}

CMediaTransport::CMediaTransport(QObject* parent, QTcpSocket* socket)
    : QEventLoop(parent), m_identity(socket ? socket->peerAddress().toString() : QString()),
      m_lastReceive(QDateTime::currentMSecsSinceEpoch())
{
    SetCommdSocket(socket);
    m_status = StatusAccepted;
    qDebug().nospace().noquote() << "CMediaTransport::CMediaTransport, create. identity=" << m_identity;
}

CMediaTransport::~CMediaTransport()
{
    qDebug() << "CMediaTransport::~CMediaTransport, delete.";
    // A Close() waiting on its own stack must not outlive us in its wait.
    if (m_waitLoop)
        m_waitLoop->exit(0);
    for (const QPointer<QTcpSocket>& socket : qAsConst(m_sockets)) {
        if (!socket)
            continue;
        disconnect(socket, nullptr, this, nullptr);
        if (socket->parent() == this)
            socket->setParent(nullptr);
        socket->deleteLater();
    }
    delete[] m_videoBuffer;
}

template <typename OnRead, typename OnDisconnect, typename OnError>
bool CMediaTransport::Attach(QTcpSocket*& channel, QTcpSocket* socket, OnRead onRead, OnDisconnect onDisconnect,
                             OnError onError)
{
    if (channel && channel != socket)
        disconnect(channel, nullptr, this, nullptr);
    channel = socket;
    if (!socket)
        return false;
    Adopt(socket);
    EnableLowDelay(socket);
    connect(socket, &QTcpSocket::readyRead, this, onRead, Qt::UniqueConnection);
    connect(socket, &QTcpSocket::disconnected, this, onDisconnect, Qt::UniqueConnection);
    connect(socket, &QTcpSocket::errorOccurred, this, onError, Qt::UniqueConnection);
    return true;
}

void CMediaTransport::SetCommdSocket(QTcpSocket* socket)
{
    Attach(m_commdconn, socket, &CMediaTransport::OnCommdReceived, &CMediaTransport::OnCommdDisconnect,
           &CMediaTransport::OnCommdError);
}

void CMediaTransport::SetVideoSocket(QTcpSocket* socket)
{
    if (Attach(m_videoconn, socket, &CMediaTransport::OnVideoReceived, &CMediaTransport::OnVideoDisconnect,
               &CMediaTransport::OnVideoError)
        && m_status == StatusLoggedIn)
        m_status = StatusMediaConnected;
}

void CMediaTransport::SetAudioSocket(QTcpSocket* socket)
{
    Attach(m_audioconn, socket, &CMediaTransport::OnAudioReceived, &CMediaTransport::OnAudioDisconnect,
           &CMediaTransport::OnAudioError);
}

void CMediaTransport::EnableLowDelay(QTcpSocket* socket)
{
    // A socket that is not connected yet has nowhere to keep the option.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        connect(socket, &QTcpSocket::connected, socket,
                [socket] { socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    }
}

void CMediaTransport::Adopt(QTcpSocket* socket)
{
    for (int i = m_sockets.size() - 1; i >= 0; --i) {
        if (!m_sockets.at(i))
            m_sockets.removeAt(i);
        else if (m_sockets.at(i) == socket)
            return;
    }
    m_sockets.append(QPointer<QTcpSocket>(socket));
}

bool CMediaTransport::SocketReady(int mediaFlag) const
{
    if (!m_commdconn)
        return false;
    if ((mediaFlag & MediaFlagVideo) && !m_videoconn)
        return false;
    if (!(mediaFlag & MediaFlagAudio))
        return true;
    return m_audioconn != nullptr;
}

void CMediaTransport::OpenWith(IMediaTransportSink* sink)
{
    qDebug().nospace() << "CMediaTransport::OpenWith, sink=" << static_cast<void*>(sink);
    m_sink = sink;
    if (m_videoconn) {
        m_videoReader.Reset();
        // One buffer per session: a second attach keeps the one already there.
        if (!m_videoBuffer)
            m_videoBuffer = new char[VideoBufferLength];
        m_freeVideoAfterDispatch = false;
        m_videoReader.SetBuffer(m_videoBuffer);
    }
}

bool CMediaTransport::SendPdu(QTcpSocket* socket, CPduBase& pdu)
{
    if (!socket)
        return false;
    const QByteArray frame = pdu.EncodeFrame();
    return !frame.isEmpty() && socket->write(frame) == frame.size();
}

bool CMediaTransport::SendCommand(CPduBase& pdu)
{
    if (!m_commdconn || !m_commdconn->isValid())
        return false;
    return SendPdu(m_commdconn, pdu);
}

void CMediaTransport::SendAudioData(CRefBuff*) {}

void CMediaTransport::SendVideoData(CRefBuff* frame)
{
    if (m_status != StatusMediaConnected || !m_videoconn || !frame || !frame->data || frame->length <= 0)
        return;
    // A peer that stops reading would otherwise have every frame kept for it
    // in the socket's buffer. Once it has caught up, a key frame ('I') comes
    // first, so that it can decode again; frames of no known kind go at once.
    const bool kindKnown = frame->kind == 'I' || frame->kind == 'P';
    if (m_videoconn->bytesToWrite() > MaxVideoBacklog || (m_videoBacklogged && kindKnown && frame->kind != 'I')) {
        if (!m_videoBacklogged)
            qWarning().nospace() << "CMediaTransport::SendVideoData, write not all. ret=0,all=" << frame->length;
        m_videoBacklogged = true;
        return;
    }
    m_videoBacklogged = false;
    const qint64 ret = m_videoconn->write(frame->data, frame->length);
    if (ret != frame->length)
        qWarning().nospace() << "CMediaTransport::SendVideoData, write not all. ret=" << ret << ",all=" << frame->length;
}

void CMediaTransport::OnCommdReceived()
{
    if (!m_commdconn)
        return;
    if (m_commdDesynced) {
        const qint64 n = m_commdconn->bytesAvailable();
        if (n > 0)
            m_commdconn->skip(n);
        return;
    }
    if (m_closeQueued)
        return;
    ++m_commdDepth;
    if (ReadCommands())
        --m_commdDepth;
}

bool CMediaTransport::ReadCommands()
{
    QPointer<CMediaTransport> self(this);
    for (;;) {
        if (!m_commdconn)
            return true;
        const CCommandFrameReader::Result result = m_commdReader.ReadFrame(*m_commdconn);
        if (result == CCommandFrameReader::NeedMore)
            return true;
        if (result == CCommandFrameReader::BadLength) {
            const unsigned int bodyLength = m_commdReader.BodyLength();
            qWarning().nospace() << "CMediaTransport::OnCommdReceived, invalid status. bodylen=" << bodyLength;
            m_commdReader.Reset();
            if (bodyLength > CCommandFrameReader::MaxBodyLength) {
                m_commdDesynced = true;
                QueueClose();
            }
            return true;
        }
        m_lastReceive = QDateTime::currentMSecsSinceEpoch();
        if (result == CCommandFrameReader::BadTrailer) {
            m_commdReader.Reset();
            return true;
        }

        // The body is copied: a nested Close() wait may read further PDUs
        // into the command buffer while this one is still being handled.
        m_commdPdu = m_commdReader.Header();
        const QByteArray body(m_commdReader.Body(), int(m_commdReader.BodyLength()));
        m_commdReader.Reset();
        const unsigned int type = m_commdPdu.GetType();
        QDataStream stream(body);
        stream.setByteOrder(SysByteOrder());

        bool ok = true;
        if (type == PduType::ServiceLogout) {
            if (m_waitLoop)
                m_waitLoop->exit(0);
        } else if (type == PduType::ServiceAppIndication) {
            CServiceAppIndication indication;
            ok = indication.Decode(stream);
        } else {
            ok = OnCommandPdu(stream);
            if (!self)
                return false;
        }
        m_commdPdu.ResetType();
        if (!ok) {
            QueueClose();
            return true;
        }
        if (m_closeQueued)
            return true;
    }
}

void CMediaTransport::QueueClose()
{
    if (m_closeQueued)
        return;
    m_closeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A Close() called meanwhile took the job over.
            if (!m_closeQueued)
                return;
            m_closeQueued = false;
            // In status 0 there is nothing to close (and a stream that could
            // not be read stays discarded until the silence limit ends it).
            if (m_status == StatusClosed)
                return;
            // Nothing more reaches an owner whose session we end; it hears
            // of the end once, as of a lost channel.
            IMediaTransportSink* sink = m_sink;
            m_sink = nullptr;
            QPointer<CMediaTransport> self(this);
            Close();
            if (self && sink)
                sink->OnTransportDisconnect(-1, this);
        },
        Qt::QueuedConnection);
}

void CMediaTransport::ReadLogoutReply()
{
    while (m_commdconn && m_waitLoop) {
        const CCommandFrameReader::Result result = m_commdReader.ReadFrame(*m_commdconn);
        if (result == CCommandFrameReader::NeedMore)
            return;
        const bool logout
            = result == CCommandFrameReader::Frame && m_commdReader.Header().GetType() == PduType::ServiceLogout;
        m_commdReader.Reset();
        if (logout) {
            m_waitLoop->exit(0);
            return;
        }
    }
}

void CMediaTransport::OnVideoReceived()
{
    // The sink holds a pointer into the video buffer: frames behind it wait
    // until it returns (the outer loop below picks them up).
    if (m_videoDispatching)
        return;
    QPointer<CMediaTransport> self(this);
    for (;;) {
        if (!m_videoconn)
            return;
        const CVideoFrameReader::Result result = m_videoReader.ReadFrame(*m_videoconn);
        if (result != CVideoFrameReader::Frame)
            return;
        if (!m_sink)
            continue;
        m_videoDispatching = true;
        m_sink->OnRecvVideoData(m_videoReader.Payload(), long(m_videoReader.PayloadLength()), this);
        if (!self)
            return;
        m_videoDispatching = false;
        if (m_freeVideoAfterDispatch)
            FreeVideoBuffer();
    }
}

void CMediaTransport::OnAudioReceived()
{
    // Audio is never read: drop it so that nothing piles up in the socket.
    if (m_audioconn) {
        const qint64 n = m_audioconn->bytesAvailable();
        if (n > 0)
            m_audioconn->skip(n);
    }
}

void CMediaTransport::Close()
{
    if (m_status == StatusClosed)
        return;
    if (m_waitLoop) {
        m_waitLoop->exit(0);
        return;
    }

    m_closeQueued = false;
    CServiceLogoutPdu logout;
    SendCommand(logout);

    QPointer<CMediaTransport> self(this);
    {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, &CMediaTransport::Close);
        timer.start(LogoutWaitMs);
        QMetaObject::Connection nestedRead;
        if (m_commdDepth > 0 && m_commdconn)
            nestedRead = connect(m_commdconn, &QIODevice::channelReadyRead, this, &CMediaTransport::ReadLogoutReply);
        m_waitLoop = &loop;
        loop.exec();
        if (!self)
            return;
        m_waitLoop = nullptr;
        disconnect(nestedRead);
        timer.stop();
        disconnect(&timer, nullptr, this, nullptr);
    }
    // A nested Close() may have finished the job while we waited.
    if (m_status != StatusClosed) {
        qDebug().nospace() << "CMediaTransport::Close, status=" << m_status;
        m_status = StatusClosed;
        m_sink = nullptr;
        DetachSocket(m_commdconn);
        m_commdReader.Reset();
        m_commdDesynced = false;
        CloseMedia();
    }
    if (m_disposeAfterWait)
        deleteLater();
}

void CMediaTransport::Dispose()
{
    if (m_waitLoop) {
        m_disposeAfterWait = true;
        m_waitLoop->exit(0);
        return;
    }
    delete this;
}

void CMediaTransport::DetachSocket(QTcpSocket*& socket)
{
    if (!socket)
        return;
    QTcpSocket* s = socket;
    socket = nullptr;
    // Signals first: close() emits disconnected() at once, which is no loss here.
    disconnect(s, nullptr, this, nullptr);
    s->close();
}

void CMediaTransport::CloseMedia()
{
    DetachSocket(m_audioconn);
    DetachSocket(m_videoconn);
    FreeVideoBuffer();
}

void CMediaTransport::FreeVideoBuffer()
{
    if (m_videoDispatching) {
        // The sink still reads the payload; free once it returns.
        m_freeVideoAfterDispatch = true;
        return;
    }
    m_freeVideoAfterDispatch = false;
    m_videoReader.SetBuffer(nullptr);
    m_videoReader.Reset();
    delete[] m_videoBuffer;
    m_videoBuffer = nullptr;
}

void CMediaTransport::OnCommdDisconnect()
{
    qDebug() << "CMediaTransport::OnCommdDisconnect, ";
    OnCommdError(QAbstractSocket::RemoteHostClosedError);
}

void CMediaTransport::OnCommdError(QAbstractSocket::SocketError error)
{
    qWarning().nospace() << "CMediaTransport::OnCommdError, error=" << error << ",m_sink=" << static_cast<void*>(m_sink);
    if (m_commdconn) {
        // QIODevice::reset() only seeks, which a socket cannot do; the line is kept for the log.
        qWarning() << "CMediaTransport::OnCommdError,m_commdconn->reset()";
    }
    if (m_sink) {
        qWarning() << "CMediaTransport::OnCommdError,m_sink->OnTransportDisconnect(-1, this)";
        m_sink->OnTransportDisconnect(-1, this);
    }
}

void CMediaTransport::OnAudioDisconnect()
{
    qDebug() << "CMediaTransport::OnAudioDisconnect, ";
    OnAudioError(QAbstractSocket::RemoteHostClosedError);
}

void CMediaTransport::OnAudioError(QAbstractSocket::SocketError error)
{
    qWarning().nospace() << "CMediaTransport::OnAudioError, error=" << error << ",m_sink=" << static_cast<void*>(m_sink);
    if (m_sink)
        m_sink->OnTransportDisconnect(-2, this);
}

void CMediaTransport::OnVideoDisconnect()
{
    qDebug() << "CMediaTransport::OnVideoDisconnect, ";
    OnVideoError(QAbstractSocket::RemoteHostClosedError);
}

void CMediaTransport::OnVideoError(QAbstractSocket::SocketError error)
{
    qWarning().nospace() << "CMediaTransport::OnVideoError, error=" << error << ",m_sink=" << static_cast<void*>(m_sink);
}
