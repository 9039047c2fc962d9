#pragma once
// The source for local-camera addresses (those beginning with "0.0.0.0"): a
// placeholder that accepts every call, connects to nothing and delivers no media.
#include "mediaclient.h"
#include "orvexcommon_export.h"

class IWhoServiceSink;

class ORVEXCOMMON_EXPORT MCUvcloca : public CMediaClient {
    Q_OBJECT
public:
    MCUvcloca(QObject* parent, IMediaClientSink* sink);
    ~MCUvcloca() override;

    bool Openn(IMediaSourceSink* sink, const QString& address, int flags, short port) override;
    void Close() override;
    bool SendCommand(CPduBase& pdu) override;
    bool IsConnected() const override;
    void CloseMedia() override;
    bool MediaConnect(bool on) override;

    bool SearchDevices(IWhoServiceSink* sink);
    void OnDataReceived(const char* data, long size);
    void OnDisconnected(int reason);
};
