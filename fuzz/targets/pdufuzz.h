#pragma once
// Shared checks for the PDU fuzz targets: decode arbitrary bytes with a class,
// and for whatever decodes, re-encode and check that framing holds.
#include "IMediaTransport.h"
#include "commpdu.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QtEndian>
#include <cstdlib>
#include <memory>

namespace pdufuzz {

inline void check(bool cond)
{
    if (!cond)
        std::abort();
}

inline void silenceQt()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

// The sender's frame: exactly GetLength() bytes with the trailer last, so
// that Encode filled the frame to the byte.
inline QByteArray encodeFrame(const CPduBase& pdu)
{
    const QByteArray frame = pdu.EncodeFrame();
    check(frame.size() == int(pdu.GetLength()) && frame.size() >= 12);
    check(qFromLittleEndian<quint32>(frame.constData() + frame.size() - 4) == PduType::Trailer(pdu.GetType()));
    return frame;
}

// Decodes the fields of a fresh object made by make() from data (header
// already skipped by the caller), then checks the round trip of what decoded.
template <typename Make>
void decodeAndRoundTrip(const QByteArray& data, Make make)
{
    QDataStream s(data);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    std::unique_ptr<CPduBase> pdu(make());
    const bool ok = pdu->Decode(s);
    check(s.device()->pos() <= qint64(data.size()));
    if (!ok) {
        check(s.status() != QDataStream::Ok);
        return;
    }
    const QByteArray frame = encodeFrame(*pdu);
    unsigned int type = 0, length = 0;
    check(CPduBase::PeekType(reinterpret_cast<const unsigned char*>(frame.constData()), unsigned(frame.size()), type,
                             length));
    check(type == pdu->GetType());
    check(length == pdu->GetLength());

    // What was encoded decodes again and encodes to the same bytes.
    QDataStream again(frame);
    again.setByteOrder(IMediaTransport::SysByteOrder());
    CPduBase header;
    check(header.Decode(again));
    std::unique_ptr<CPduBase> second(make());
    check(second->Decode(again));
    check(again.device()->pos() + 4 == qint64(frame.size()));
    check(encodeFrame(*second) == frame);
}

// A frame as the receiver sees it: header first, then the class by type.
template <typename ByType>
void decodeFrame(const QByteArray& data, ByType byType)
{
    unsigned int type = 0, length = 0;
    if (!CPduBase::PeekType(reinterpret_cast<const unsigned char*>(data.constData()), unsigned(data.size()), type,
                            length))
        return;
    QDataStream s(data);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    CPduBase header;
    check(header.Decode(s));
    check(header.GetType() == type);
    std::unique_ptr<CPduBase> pdu(byType(type));
    if (!pdu)
        return;
    decodeAndRoundTrip(data.mid(8), [&] { return byType(type); });
}

inline void strings(const QByteArray& data)
{
    QDataStream s(data);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    std::string v;
    for (int i = 0; i < 8 && s.status() == QDataStream::Ok; ++i) {
        CPduBase::DecodeStdString(s, v);
        check(v.size() <= CPduBase::MaxStringLength);
    }
}

} // namespace pdufuzz
