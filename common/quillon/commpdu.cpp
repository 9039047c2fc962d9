#include "commpdu.h"

#include "IMediaTransport.h"

#include <cstring>

bool CPduBase::Encode(QDataStream& s) const
{
    s << quint32(m_type) << quint32(GetLength());
    return s.status() == QDataStream::Ok;
}

bool CPduBase::Decode(QDataStream& s)
{
    quint32 type = 0;
    quint32 length = 0;
    s >> type >> length;
    m_type = type;
    m_length = length;
    return s.status() == QDataStream::Ok;
}

unsigned int CPduBase::GetLength() const
{
    return 12;
}

QByteArray CPduBase::EncodeFrame(FrameEnd end) const
{
    QByteArray frame(int(GetLength()), '\0');
    QDataStream stream(&frame, QIODevice::WriteOnly);
    stream.setByteOrder(IMediaTransport::SysByteOrder());
    if (!Encode(stream))
        return QByteArray();
    if (end == WithTrailer)
        stream << quint32(PduType::Trailer(m_type));
    return stream.status() == QDataStream::Ok ? frame : QByteArray();
}

bool CPduBase::PeekType(unsigned char const* data, unsigned int size, unsigned int& type, unsigned int& length)
{
    if (!data || size < 8)
        return false;
    type = quint32(data[0]) | quint32(data[1]) << 8 | quint32(data[2]) << 16 | quint32(data[3]) << 24;
    length = quint32(data[4]) | quint32(data[5]) << 8 | quint32(data[6]) << 16 | quint32(data[7]) << 24;
    if (length == 0)
        length = size;
    return true;
}

bool CPduBase::EncodeStdString(QDataStream& s, const std::string& v)
{
    s << quint32(v.size());
    s.writeRawData(v.data(), int(v.size()));
    return s.status() == QDataStream::Ok;
}

bool CPduBase::DecodeStdString(QDataStream& s, std::string& v)
{
    quint32 count = 0;
    s >> count;
    if (s.status() != QDataStream::Ok)
        return false;
    if (count > MaxStringLength) {
        // A count the working buffer cannot hold: reject the PDU without reading on.
        s.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    char buffer[MaxStringLength];
    std::memset(buffer, 0, count);
    const int got = s.readRawData(buffer, int(count));
    if (got < int(count))
        s.setStatus(QDataStream::ReadPastEnd);
    v.assign(buffer, count);
    return s.status() == QDataStream::Ok;
}
