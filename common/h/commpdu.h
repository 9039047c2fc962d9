#pragma once
// Base of every protocol data unit: a type and length header, the class's
// fields, and a trailer (the complement of the type) added by the sender.
#include <QDataStream>
#include <string>

class CPduBase {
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
