#include "devicestatesyncpdu.h"

CDeviceStateSyncPdu::CDeviceStateSyncPdu(unsigned int cmd)
    : CPduBase(PduType::ClientStateSync)
    , command(cmd)
{
}

bool CDeviceStateSyncPdu::Encode(QDataStream& s) const
{
    switch (command) {
    case CClientStateSyncPdu::CommandChange:
        CPduBase::Encode(s);
        s << quint32(command) << quint32(timeStamp) << quint32(currentState) << quint32(currentItems.size());
        for (const CurrentItem& item : currentItems)
            s << qint32(item.property) << qint32(item.value);
        s << quint32(items.size());
        for (const Item& item : items)
            s << qint32(item.state) << qint32(item.property) << qint32(item.value);
        break;
    case CClientStateSyncPdu::CommandNotify:
        CPduBase::Encode(s);
        s << quint32(command) << quint32(notifyFlag) << quint32(timeStamp);
        break;
    case CClientStateSyncPdu::CommandSnapshot:
        CPduBase::Encode(s);
        s << quint32(command) << quint32(timeStamp) << quint32(currentState) << quint32(items.size());
        for (const Item& item : items)
            s << qint32(item.state) << qint32(item.property) << qint32(item.value);
        break;
    case CClientStateSyncPdu::CommandSwitchState:
        CPduBase::Encode(s);
        s << quint32(command) << quint32(notifyFlag) << quint32(timeStamp);
        EncodeStdString(s, fileName);
        break;
    default:
        return false;
    }
    return s.status() == QDataStream::Ok;
}

bool CDeviceStateSyncPdu::Decode(QDataStream& s)
{
    quint32 cmd = 0;
    s >> cmd;
    if (s.status() != QDataStream::Ok)
        return false;
    command = cmd;
    quint32 stamp = 0;
    quint32 target = 0;
    qint32 reserved = 0;
    switch (cmd) {
    case CClientStateSyncPdu::CommandNotify:
        s >> stamp;
        timeStamp = stamp;
        break;
    case CClientStateSyncPdu::CommandSnapshot:
        break;
    case CClientStateSyncPdu::CommandSwitchState:
        s >> stamp >> target >> reserved;
        timeStamp = stamp;
        targetState = target;
        break;
    default:
        return false;
    }
    return s.status() == QDataStream::Ok;
}

unsigned int CDeviceStateSyncPdu::GetLength() const
{
    switch (command) {
    case CClientStateSyncPdu::CommandChange:
        return 32 + 8 * unsigned(currentItems.size()) + 12 * unsigned(items.size());
    case CClientStateSyncPdu::CommandNotify:
        return 24;
    case CClientStateSyncPdu::CommandSnapshot:
        return 28 + 12 * unsigned(items.size());
    case CClientStateSyncPdu::CommandSwitchState:
        return 24 + GetStdStringLength(fileName);
    default:
        return 0;
    }
}
