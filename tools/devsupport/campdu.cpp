#include "campdu.h"

bool CCamVideoPlayStatusPdu::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    s << quint32(command) << quint32(items.size());
    for (const Item& item : items)
        s << quint32(item.id) << quint32(item.value);
    EncodeStdString(s, filmName);
    s << quint32(filmLength);
    return s.status() == QDataStream::Ok;
}

unsigned int CCamVideoPlayStatusPdu::GetLength() const
{
    return CPduBase::GetLength() + 8 + 8 * unsigned(items.size()) + GetStdStringLength(filmName) + 4;
}

bool CCamVideoPlayCommandPdu::Decode(QDataStream& s)
{
    quint32 cmd = 0;
    s >> cmd;
    if (s.status() != QDataStream::Ok)
        return false;
    command = cmd;
    if (cmd == CVideoPlayPdu::CommandQueryAnswer)
        return true;
    if (cmd != CVideoPlayPdu::CommandSetItem)
        return false;
    qint32 count = 0;
    s >> count;
    if (s.status() != QDataStream::Ok || count < 0 || quint32(count) > MaxItems)
        return false;
    for (qint32 i = 0; i < count; ++i) {
        quint32 id = 0, value = 0;
        s >> id >> value;
        if (s.status() != QDataStream::Ok)
            return false;
        items.append({id, value});
    }
    return true;
}
