#pragma once
// Session PDUs of the command channel and the discovery PDUs.
// Every derived Decode reads only the class's own fields: the receiver has
// consumed the header with CPduBase::Decode before it picked the class.
#include "commpdu.h"
#include "quillon_export.h"

#include <QList>
#include <string>

// ---------------------------------------------------------------------------
// Session PDUs

class QUILLON_EXPORT CServiceLoginRqstPdu : public CPduBase {
public:
    CServiceLoginRqstPdu();
    CServiceLoginRqstPdu(const std::string& identity, const std::string& password, const std::string& ip,
                         unsigned int first, unsigned int second);

    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    const std::string& GetIdentity() const { return m_identity; }
    const std::string& GetPassword() const { return m_password; }
    const std::string& GetIP() const { return m_ip; }
    unsigned int GetFirstNumber() const { return m_first; }
    unsigned int GetSecondNumber() const { return m_second; }

private:
    std::string m_identity;
    std::string m_password;
    std::string m_ip;
    unsigned int m_first = 0;
    unsigned int m_second = 0;
};

class QUILLON_EXPORT CServiceLoginRespPdu : public CPduBase {
public:
    CServiceLoginRespPdu();
    // spare comes before the data port here, after it on the wire.
    CServiceLoginRespPdu(const std::string& name, unsigned int result, unsigned int spare, unsigned int dataPort,
                         unsigned int videoWidth, unsigned int videoHeight);

    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    const std::string& GetName() const { return m_name; }
    unsigned int GetResult() const { return m_result; }
    unsigned int GetDataPort() const { return m_dataPort; }
    unsigned int GetSpare() const { return m_spare; }
    unsigned int GetVideoWidth() const { return m_videoWidth; }
    unsigned int GetVideoHeight() const { return m_videoHeight; }

private:
    std::string m_name;
    unsigned int m_result = 0;
    unsigned int m_dataPort = 0;
    unsigned int m_spare = 0;
    unsigned int m_videoWidth = 0;
    unsigned int m_videoHeight = 0;
};

class QUILLON_EXPORT CServiceKeepAlivePdu : public CPduBase {
public:
    CServiceKeepAlivePdu();
    explicit CServiceKeepAlivePdu(unsigned int timeStamp);

    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    unsigned int GetTimeStamp() const { return m_timeStamp; }

protected:
    CServiceKeepAlivePdu(unsigned int type, unsigned int timeStamp);

private:
    unsigned int m_timeStamp = 0;
};

// Same single u32 field as the keep-alive, under its own type.
class QUILLON_EXPORT CServiceLogoutPdu : public CServiceKeepAlivePdu {
public:
    CServiceLogoutPdu();
    explicit CServiceLogoutPdu(unsigned int value);
};

class QUILLON_EXPORT CConnectRedirectPdu : public CPduBase {
public:
    CConnectRedirectPdu();
    CConnectRedirectPdu(const std::string& host, unsigned short port);

    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    const std::string& GetHost() const { return m_host; }
    unsigned short GetPort() const { return m_port; }

private:
    std::string m_host;
    unsigned short m_port = 0;
};

class QUILLON_EXPORT CServiceAppRqst : public CPduBase {
public:
    static const std::string SOURCE_NULL;   // "null"
    static const std::string SOURCE_SCREEN; // "screen"
    static const std::string SOURCE_CAMERA; // "camera"
    static const std::string SOURCE_REMOTE; // "remote"

    CServiceAppRqst();
    explicit CServiceAppRqst(const std::string& source);

    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    const std::string& GetSource() const { return m_source; }

protected:
    CServiceAppRqst(unsigned int type, const std::string& source);

private:
    std::string m_source;
};

class QUILLON_EXPORT CServiceAppIndication : public CServiceAppRqst {
public:
    CServiceAppIndication();
    explicit CServiceAppIndication(const std::string& source);
};

class QUILLON_EXPORT CImageZoomPdu : public CPduBase {
public:
    CImageZoomPdu();

    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;
    virtual void setRect(int v1, int v2, int v3, int v4, int v5);

    // The five values in argument order of setRect (index 0 to 4).
    int GetValue(int index) const { return index >= 0 && index < 5 ? m_values[index] : 0; }

private:
    int m_values[5] = {0, 0, 0, 0, 0};
};

// ---------------------------------------------------------------------------
// Discovery PDUs

struct SuportProtocol {
    static constexpr unsigned short ClientType = 1; // what a client advertises
    static constexpr unsigned short CameraType = 2; // what an acceptable camera lists
    static constexpr unsigned short SecondNumber = 5000; // sent in every entry; nobody reads it

    SuportProtocol() = default;
    SuportProtocol(unsigned short type, unsigned short value) : m_type(type), m_value(value) {}
    bool operator==(const SuportProtocol& o) const { return m_type == o.m_type && m_value == o.m_value; }
    bool operator!=(const SuportProtocol& o) const { return !(*this == o); }

    unsigned short m_type = 0;
    unsigned short m_value = 0;
};

class QUILLON_EXPORT CNewSearchPdu : public CPduBase {
public:
    CNewSearchPdu();
    CNewSearchPdu(const std::string& newKey, const std::string& secondKey, const std::string& showName,
                  unsigned short port, const QList<SuportProtocol>& protocols, unsigned short numberA,
                  unsigned short connectNum);

    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    const std::string& GetNewKey() const { return m_newKey; }
    const std::string& GetSecondKey() const { return m_secondKey; }
    const std::string& GetShowName() const { return m_showName; }
    unsigned short GetPort() const { return m_port; }
    const QList<SuportProtocol>& GetProtocolList() const { return m_protocols; }
    unsigned short GetNumberA() const { return m_numberA; }
    unsigned short GetNowDeviceConnectNum() const { return m_connectNum; }
    unsigned int GetExtraCount() const { return m_extraCount; }
    unsigned int GetSpare() const { return m_spare; }
    unsigned int GetCheckWord() const { return m_checkWord; }

    // Not on the wire: the receiver records the sender's address before decoding.
    const std::string& GetSourceAddress() const { return m_sourceAddress; }
    void SetSourceAddress(const std::string& address) { m_sourceAddress = address; }

protected:
    CNewSearchPdu(unsigned int type, const std::string& newKey, const std::string& secondKey,
                  const std::string& showName, unsigned short port, const QList<SuportProtocol>& protocols,
                  unsigned short numberA, unsigned short connectNum);

private:
    std::string m_newKey;
    std::string m_secondKey;
    std::string m_showName;
    unsigned short m_port = 0;
    QList<SuportProtocol> m_protocols;
    unsigned short m_numberA = 0;
    unsigned short m_connectNum = 0;
    unsigned int m_extraCount = 0;
    unsigned int m_spare = 0;
    unsigned int m_checkWord = 0;
    std::string m_sourceAddress;
};

// Same layout as the new search PDU; sent by unicast during a subnet sweep.
class QUILLON_EXPORT CManualSearchPdu : public CNewSearchPdu {
public:
    CManualSearchPdu();
    CManualSearchPdu(const std::string& newKey, const std::string& secondKey, const std::string& showName,
                     unsigned short port, const QList<SuportProtocol>& protocols, unsigned short numberA,
                     unsigned short connectNum);
};

class QUILLON_EXPORT CSearchRqstPdu : public CPduBase {
public:
    CSearchRqstPdu();
    CSearchRqstPdu(const std::string& identity, const std::string& serviceType, const std::string& nodeName,
                   const std::string& description, const std::string& requestIP, short port, unsigned int status);

    bool Encode(QDataStream& s) const override;
    bool Decode(QDataStream& s) override;
    unsigned int GetLength() const override;

    const std::string& GetIdentity() const { return m_identity; }
    const std::string& GetServiceType() const { return m_serviceType; }
    const std::string& GetNodeName() const { return m_nodeName; }
    const std::string& GetDescription() const { return m_description; }
    const std::string& GetRequestIP() const { return m_requestIP; }
    short GetPort() const { return m_port; }
    unsigned int GetStatus() const { return m_status; }
    unsigned int GetSpare() const { return m_spare; }

protected:
    CSearchRqstPdu(unsigned int type, const std::string& identity, const std::string& serviceType,
                   const std::string& nodeName, const std::string& description, const std::string& requestIP,
                   short port, unsigned int status);

private:
    std::string m_identity;
    std::string m_serviceType;
    std::string m_nodeName;
    std::string m_description;
    std::string m_requestIP;
    short m_port = 0;
    unsigned int m_status = 0;
    unsigned int m_spare = 0;
};

class QUILLON_EXPORT CSearchRespPdu : public CSearchRqstPdu {
public:
    CSearchRespPdu();
    CSearchRespPdu(const std::string& identity, const std::string& serviceType, const std::string& nodeName,
                   const std::string& description, const std::string& requestIP, short port, unsigned int status);
};
