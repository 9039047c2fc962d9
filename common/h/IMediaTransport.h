#pragma once
// A session transport as its users see it, the sink of a session's commands,
// video and disconnects, and the owner interface that a connector or acceptor informs.
#include "quillon_export.h"

#include <QDataStream>
#include <QSize>
#include <QString>

class CPduBase;
class CRefBuff;
class IMediaTransportSink;

// Media flag bits: which media channels a session asks for.
enum MediaFlag {
    MediaFlagAudio = 1,
    MediaFlagVideo = 2,
    // Sent along by the camera client when high definition is off; no
    // channel or decoder depends on it.
    MediaFlagStandardDefinition = 4,
};

class IMediaTransport {
public:
    virtual const QString& GetPeerIP() const = 0;
    virtual void OpenWith(IMediaTransportSink* sink) = 0;
    virtual bool SendCommand(CPduBase& pdu) = 0;
    virtual void SendAudioData(CRefBuff* frame) = 0;
    virtual void SendVideoData(CRefBuff* frame) = 0;
    virtual void Close() = 0;
    virtual void CloseMedia() = 0;
    virtual ~IMediaTransport() = default;

    static QUILLON_EXPORT QString MakeAddress(QString const& host, unsigned short port);
    static QUILLON_EXPORT bool ParseAddress(QString const& address, QString& host, unsigned short& port);
    static QDataStream::ByteOrder SysByteOrder() { return QDataStream::LittleEndian; }
    static QUILLON_EXPORT QString GetLocalIPAddress();
};

class IMediaTransportSink {
public:
    // reason -1: command channel lost or keep-alive timed out; -2: audio channel lost.
    virtual void OnTransportDisconnect(int reason, IMediaTransport* transport) = 0;
    virtual bool OnRecvCommand(int type, QDataStream& stream, IMediaTransport* transport) = 0;
    virtual void OnRecvVideoData(char const* data, long length, IMediaTransport* transport) = 0;
    virtual void OnRecvAudioData(char const* data, long length, IMediaTransport* transport) = 0;
    virtual ~IMediaTransportSink() = default;
};

class IMediaTransportIndication {
public:
    virtual void OnLoginInfomation(QString& name, QString& password, int& unused, QSize& videoSize) = 0;
    virtual void OnTransportIndication(IMediaTransport* transport, int code) = 0;
    virtual void OnDeviceStateNotSynced() = 0;
    virtual void OnVideoConnectSuccess() = 0;
    virtual ~IMediaTransportIndication() = default;
};
