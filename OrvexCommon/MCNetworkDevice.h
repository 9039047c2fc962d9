#pragma once
// A network source with a device-state model of its own (not the process-wide one).
#include "DeviceStateManager.h"
#include "mcnetwork.h"
#include "orvexcommon_export.h"

class ORVEXCOMMON_EXPORT MCNetworkDevice : public MCNetwork {
public:
    MCNetworkDevice(QObject* parent, IMediaClientSink* sink);
    ~MCNetworkDevice() override;

    ClientDeviceStateManager& GetStateManager() { return m_stateManager; }

private:
    ClientDeviceStateManager m_stateManager;
};
