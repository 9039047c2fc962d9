#pragma once
// The media source for a camera on the network: opens the session through a
// media connector, adopts the transport it produces, relays everything the
// transport and the connector report to the client sink, and feeds received
// video into the decoding pipeline.
#include "IMediaTransport.h"
#include "mediaclient.h"
#include "pelorus_export.h"

#include <QSize>
#include <QString>

class CMediaConnector;

class PELORUS_EXPORT MCNetwork : public CMediaClient, public IMediaTransportIndication, public IMediaTransportSink {
public:
    MCNetwork(QObject* parent, IMediaClientSink* sink);
    // Does not close: owners call Close() first.
    ~MCNetwork() override;

    bool Openn(IMediaSourceSink* sink, const QString& aaddress, int mediaflag, short port) override;
    void Close() override;
    bool SendCommand(CPduBase& pdu) override;
    bool SendAudioData(const char* data, long size) override;
    bool SendVideoData(const char* data, long size, signed char kind) override;
    bool IsConnected() const override;

    virtual void CloseMedia() override;
    virtual bool MediaConnect(bool on) override;

    // IMediaTransportIndication
    void OnLoginInfomation(QString& identity, QString& password, int& value, QSize& size) override;
    void OnTransportIndication(IMediaTransport* transport, int code) override;
    // IMediaTransportSink
    void OnTransportDisconnect(int reason, IMediaTransport* transport) override;
    bool OnRecvCommand(int type, QDataStream& stream, IMediaTransport* transport) override;
    void OnRecvVideoData(const char* data, long size, IMediaTransport* transport) override;
    void OnRecvAudioData(const char* data, long size, IMediaTransport* transport) override;
    // IMediaTransportIndication
    void OnDeviceStateNotSynced() override;
    void OnVideoConnectSuccess() override;

private:
    bool isCurrent(IMediaTransport* transport) const;
    // Deletes a transport once no logout wait of it is on the stack.
    static void release(IMediaTransport* transport);

    CMediaConnector* m_connector = nullptr;
    IMediaTransport* m_transport = nullptr;
    IMediaSourceSink* m_openSink = nullptr;
    int m_mediaFlag = 0;
    short m_port = 0;
};
