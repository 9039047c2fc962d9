#pragma once
// Builders for command and video frames as they travel on the wire.
#include <QByteArray>
#include <QtEndian>

namespace framebytes {

inline QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// type, length (12 + fields), fields, trailer (~type unless given).
inline QByteArray command(quint32 type, const QByteArray& fields = QByteArray())
{
    return le32(type) + le32(quint32(12 + fields.size())) + fields + le32(~type);
}

inline QByteArray commandWithTrailer(quint32 type, const QByteArray& fields, quint32 trailer)
{
    return le32(type) + le32(quint32(12 + fields.size())) + fields + le32(trailer);
}

// 32-byte header (tag, total, "KORD", 0, payload length, 12 zero bytes), payload, ~tag.
inline QByteArray video(quint32 tag, const QByteArray& payload)
{
    QByteArray f = le32(tag) + le32(quint32(36 + payload.size())) + QByteArray("KORD", 4) + le32(0)
                   + le32(quint32(payload.size())) + QByteArray(12, '\0');
    return f + payload + le32(~tag);
}

// A video frame whose header fields are given one by one.
inline QByteArray videoRaw(quint32 tag, quint32 total, const QByteArray& magic, quint32 payloadLength,
                           const QByteArray& body)
{
    return le32(tag) + le32(total) + magic + le32(0) + le32(payloadLength) + QByteArray(12, '\0') + body;
}

} // namespace framebytes
