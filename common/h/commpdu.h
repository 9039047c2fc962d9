#pragma once
// Base of every protocol data unit: a type and length header, the class's
// fields, and a trailer (the complement of the type) added by the sender.
#include "quillon_export.h"

#include <QByteArray>
#include <QDataStream>
#include <string>

// Type codes of the network library's PDUs. Device PDUs take further codes
// from the same range.
namespace PduType {
constexpr unsigned int RangeFirst = 0x7FFA0000u;
constexpr unsigned int RangeLast = 0x7FFAFFFFu;

constexpr unsigned int SearchRqst = 0x7FFA00D3u;
constexpr unsigned int SearchResp = 0x7FFA00D4u;
constexpr unsigned int ConnectRedirect = 0x7FFA00D5u;
constexpr unsigned int ServiceLoginRqst = 0x7FFA0321u;
constexpr unsigned int ServiceLoginResp = 0x7FFA0322u;
constexpr unsigned int ServiceKeepAlive = 0x7FFA0323u;
constexpr unsigned int ServiceLogout = 0x7FFA0324u;
constexpr unsigned int ServiceAppRqst = 0x7FFA0325u;
constexpr unsigned int ServiceAppIndication = 0x7FFA0326u;
constexpr unsigned int ImageZoom = 0x7FFA0339u;
constexpr unsigned int NewSearch = 0x7FFA0438u;
constexpr unsigned int ManualSearch = 0x7FFA0439u;

// Older codes that the server still accepts as login request and keep-alive.
constexpr unsigned int OldLoginRqst = 201u;
constexpr unsigned int OldKeepAlive = 210u;

constexpr bool InRange(unsigned int type) { return type >= RangeFirst && type <= RangeLast; }
// The word that closes a frame on the command channel.
constexpr unsigned int Trailer(unsigned int type) { return ~type; }
} // namespace PduType

class QUILLON_EXPORT CPduBase {
public:
    // Type of a fresh or reset object: tells the command reader that no header is pending.
    static constexpr unsigned int NoType = 100;
    // Largest string a decoder accepts; longer counts fail the stream.
    static constexpr unsigned int MaxStringLength = 512;

    CPduBase() = default;
    explicit CPduBase(unsigned int type) : m_type(type) {}
    virtual ~CPduBase() = default;

    virtual bool Encode(QDataStream& s) const;
    virtual bool Decode(QDataStream& s);
    virtual unsigned int GetLength() const;

    // How a frame ends: the command channel closes it with the trailer; a
    // discovery datagram of the client leaves those four bytes zero.
    enum FrameEnd { WithTrailer, ZeroTail };
    // The PDU as a sender puts it on the wire: GetLength() bytes in the
    // transport's byte order, header and fields, then the end. Empty when
    // Encode fails, so that nothing half-written is sent.
    QByteArray EncodeFrame(FrameEnd end = WithTrailer) const;

    unsigned int GetType() const { return m_type; }
    unsigned int GetBodyLength() const { return m_length > 8 ? m_length - 8 : 0; }
    void ResetType()
    {
        m_type = NoType;
        m_length = 0;
    }

    static bool PeekType(unsigned char const* data, unsigned int size, unsigned int& type, unsigned int& length);
    static bool EncodeStdString(QDataStream& s, const std::string& v);
    static bool DecodeStdString(QDataStream& s, std::string& v);
    static unsigned int GetStdStringLength(const std::string& v) { return 4 + static_cast<unsigned int>(v.size()); }

protected:
    unsigned int m_type = NoType;
    unsigned int m_length = 0;
};
