#include "MCNetworkDevice.h"

MCNetworkDevice::MCNetworkDevice(QObject* parent, IMediaClientSink* sink) : MCNetwork(parent, sink)
{
}

MCNetworkDevice::~MCNetworkDevice() = default;
