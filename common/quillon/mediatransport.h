#pragma once
// One session over up to three TCP connections: the command channel (framed
// PDUs), the video channel (framed video) and the audio channel.
#include "IMediaTransport.h"
#include "commpdu.h"
#include "quillon_export.h"

#include <QAbstractSocket>
#include <QEventLoop>
#include <QList>
#include <QPointer>
#include <QString>

class QIODevice;
#include <QTcpSocket>

// Cuts command frames (type, length, fields, trailer) out of a byte stream.
// Works over any QIODevice so that the same code serves sockets, tests and fuzzing.
class QUILLON_EXPORT CCommandFrameReader {
public:
    static constexpr unsigned int HeaderLength = 8;
    static constexpr unsigned int MinFrameLength = 12;
    static constexpr unsigned int MaxBodyLength = 204800;

    enum Result {
        NeedMore,   // not enough bytes yet; a header may stay pending
        Frame,      // Header() and Body() hold one complete frame
        BadLength,  // length below 12 or body above MaxBodyLength; input discarded
        BadTrailer, // session-range type with a wrong trailer; input discarded
    };

    CCommandFrameReader();
    ~CCommandFrameReader();
    CCommandFrameReader(const CCommandFrameReader&) = delete;
    CCommandFrameReader& operator=(const CCommandFrameReader&) = delete;

    Result ReadFrame(QIODevice& device);
    void Reset();

    bool IsHeaderPending() const { return m_pending; }
    // Header of the last frame (or of the rejected one after BadLength).
    const CPduBase& Header() const { return m_header; }
    // Body of the last frame: its fields followed by the trailer.
    const char* Body() const { return m_buffer; }
    unsigned int BodyLength() const { return m_bodyLength; }

private:
    static void Discard(QIODevice& device);

    CPduBase m_header;
    bool m_pending = false;
    unsigned int m_bodyLength = 0;
    char* m_buffer;
};

// Cuts video frames (32-byte header with "KORD", payload, trailer) out of a
// byte stream into a caller-provided buffer; the payload stays in place.
class QUILLON_EXPORT CVideoFrameReader {
public:
    static constexpr unsigned int HeaderLength = 32;
    static constexpr unsigned int MinFrameLength = 36;
    static constexpr unsigned int BufferLength = 1048576;
    static constexpr quint32 Magic = 0x44524F4Bu; // "KORD"

    enum Result {
        NeedMore,   // not enough bytes yet; a header may stay pending
        Frame,      // Payload() holds PayloadLength() bytes of one frame
        BadMagic,   // header without "KORD"; input discarded
        BadLength,  // total below 36, body above the buffer or payload past the body; input discarded
        BadTrailer, // trailer is not the complement of the tag; input discarded
        NoBuffer,   // nowhere to put a frame; input discarded
    };

    // buffer must hold BufferLength bytes; it is not owned. May be null.
    void SetBuffer(char* buffer) { m_buffer = buffer; }
    char* Buffer() const { return m_buffer; }
    Result ReadFrame(QIODevice& device);
    void Reset();

    bool IsHeaderPending() const { return m_pending; }
    const unsigned char* Header() const { return m_header; }
    const char* Payload() const { return m_buffer; }
    unsigned int PayloadLength() const { return m_payloadLength; }

private:
    static void Discard(QIODevice& device);

    bool m_pending = false;
    unsigned char m_header[HeaderLength] = {};
    unsigned int m_bodyLength = 0;
    unsigned int m_payloadLength = 0;
    char* m_buffer = nullptr;
};

class QUILLON_EXPORT CMediaTransport : public QEventLoop, public IMediaTransport {
    Q_OBJECT
public:
    static constexpr unsigned int CommandBufferLength = CCommandFrameReader::MaxBodyLength;
    static constexpr unsigned int VideoBufferLength = CVideoFrameReader::BufferLength;
    static constexpr int LogoutWaitMs = 600;
    // Video bytes kept for a peer that does not read them, at most: past this
    // frames are not written, and writing starts again with a key frame.
    static constexpr qint64 MaxVideoBacklog = 8 * 1024 * 1024;

    enum Status {
        StatusClosed = 0,
        StatusAccepted = 2,
        StatusLoggedIn = 3,
        StatusMediaConnecting = 4,
        StatusMediaConnected = 5,
    };

    // For a transport that connects out.
    explicit CMediaTransport(QObject* parent);
    // For an accepted connection.
    CMediaTransport(QObject* parent, QTcpSocket* socket);
    ~CMediaTransport() override;

    const QString& GetPeerIP() const override { return m_identity; }
    void OpenWith(IMediaTransportSink* sink) override;
    bool SendCommand(CPduBase& pdu) override;
    void SendAudioData(CRefBuff* frame) override;
    void SendVideoData(CRefBuff* frame) override;

    // Every socket attached here is released (deleteLater) when the transport
    // is destroyed, whatever its QObject parent: sessions leave no sockets
    // behind, and a socket is never deleted from inside its own signal.
    void SetCommdSocket(QTcpSocket* socket);
    void SetVideoSocket(QTcpSocket* socket);
    void SetAudioSocket(QTcpSocket* socket);

    bool IsConnected() const { return m_status == StatusMediaConnected; }
    // Whether the sockets that mediaFlag asks for exist (not whether they are connected).
    bool SocketReady(int mediaFlag) const;

    int GetStatus() const { return m_status; }
    IMediaTransportSink* GetSink() const { return m_sink; }
    QTcpSocket* GetCommdSocket() const { return m_commdconn; }
    QTcpSocket* GetVideoSocket() const { return m_videoconn; }
    QTcpSocket* GetAudioSocket() const { return m_audioconn; }
    bool HasVideoBuffer() const { return m_videoBuffer != nullptr; }
    qint64 GetLastReceive() const { return m_lastReceive; }

    // Encodes pdu, appends its trailer and writes it to socket.
    static bool SendPdu(QTcpSocket* socket, CPduBase& pdu);

    // Deletes the transport, or, while one of its Close() waits is on the
    // stack, ends that wait and deletes it (later, from the event loop) once
    // the wait has returned. Owners release transports this way.
    void Dispose();

public slots:
    void Close() override;
    void CloseMedia() override;
    void OnCommdReceived();
    void OnAudioReceived();
    void OnVideoReceived();
    void OnCommdDisconnect();
    void OnAudioDisconnect();
    void OnAudioError(QAbstractSocket::SocketError error);
    void OnVideoDisconnect();
    void OnVideoError(QAbstractSocket::SocketError error);
    virtual void OnCommdError(QAbstractSocket::SocketError error);

protected:
    // One command PDU whose header is in m_commdPdu; the stream is at its first field.
    virtual bool OnCommandPdu(QDataStream& stream) = 0;

    void SetStatus(int status) { m_status = status; }

    IMediaTransportSink* m_sink = nullptr;
    QString m_identity;
    QTcpSocket* m_commdconn = nullptr;
    QTcpSocket* m_audioconn = nullptr;
    QTcpSocket* m_videoconn = nullptr;
    CPduBase m_commdPdu;

private:
    // The command loop of OnCommdReceived; false when the transport was
    // deleted from inside it.
    bool ReadCommands();
    // Closes once the current socket signal has returned: a wait for the
    // logout reply inside the socket's own readyRead could never read it.
    void QueueClose();
    // During a Close() started from inside our own command handling: the
    // socket does not signal readyRead again, so the logout reply is looked
    // for here (other PDUs are no longer dispatched, the session is ending).
    void ReadLogoutReply();
    void DetachSocket(QTcpSocket*& socket);
    void Adopt(QTcpSocket* socket);
    // Stores socket as one channel and wires its three signals to that channel's slots.
    template <typename OnRead, typename OnDisconnect, typename OnError>
    bool Attach(QTcpSocket*& channel, QTcpSocket* socket, OnRead onRead, OnDisconnect onDisconnect, OnError onError);
    static void EnableLowDelay(QTcpSocket* socket);
    void FreeVideoBuffer();

    QList<QPointer<QTcpSocket>> m_sockets;
    CCommandFrameReader m_commdReader;
    CVideoFrameReader m_videoReader;
    char* m_videoBuffer = nullptr;
    int m_status = StatusClosed;
    qint64 m_lastReceive = 0;

    // The wait of Close(): a loop on Close()'s own stack, so that deleting the
    // transport during the wait never destroys a running loop.
    QEventLoop* m_waitLoop = nullptr;
    // Set while the sink holds a pointer into the video buffer.
    bool m_videoDispatching = false;
    bool m_freeVideoAfterDispatch = false;
    // Frames are being dropped for a peer that does not keep up.
    bool m_videoBacklogged = false;
    // OnCommdReceived calls on the stack.
    int m_commdDepth = 0;
    // A close is queued: input waits for it (its wait reads the reply).
    bool m_closeQueued = false;
    // The peer sent a frame too long to take: the rest of it cannot be told
    // from what follows, so everything after it is discarded.
    bool m_commdDesynced = false;
    // Dispose() was called during a Close() wait.
    bool m_disposeAfterWait = false;
};
