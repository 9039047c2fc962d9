#include "mcuvcloca.h"

#include <QDebug>

MCUvcloca::MCUvcloca(QObject* parent, IMediaClientSink* sink) : CMediaClient(parent, sink)
{
    qDebug().nospace() << "MCUvcloca::MCUvcloca, create. parent=" << parent;
}

MCUvcloca::~MCUvcloca()
{
    qDebug() << "MCUvcloca::~MCUvcloca, delete.";
}

bool MCUvcloca::Openn(IMediaSourceSink*, const QString&, int, short)
{
    return true;
}

void MCUvcloca::Close()
{
}

bool MCUvcloca::SendCommand(CPduBase&)
{
    return true;
}

bool MCUvcloca::IsConnected() const
{
    return false;
}

void MCUvcloca::CloseMedia()
{
}

bool MCUvcloca::MediaConnect(bool on)
{
    return on;
}

bool MCUvcloca::SearchDevices(IWhoServiceSink*)
{
    return true;
}

void MCUvcloca::OnDataReceived(const char*, long)
{
}

void MCUvcloca::OnDisconnected(int)
{
}
