#include "peloruspdu.h"

#include <QIODevice>

namespace {

bool ok(const QDataStream& s)
{
    return s.status() == QDataStream::Ok;
}

// Bytes still to be read from the stream's device; 0 without a device.
qint64 remaining(QDataStream& s)
{
    QIODevice* dev = s.device();
    return dev ? dev->bytesAvailable() : 0;
}

// A count from the peer that needs more bytes than remain (its items plus the
// fixed fields after them): the PDU is rejected before anything is looped
// over or allocated.
bool countFits(QDataStream& s, quint32 count, qint64 bytesPerItem, qint64 bytesAfter)
{
    if (qint64(count) * bytesPerItem + bytesAfter <= remaining(s))
        return true;
    s.setStatus(QDataStream::ReadCorruptData);
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// CServiceLoginRqstPdu

CServiceLoginRqstPdu::CServiceLoginRqstPdu() : CPduBase(PduType::ServiceLoginRqst) {}

CServiceLoginRqstPdu::CServiceLoginRqstPdu(const std::string& identity, const std::string& password,
                                           const std::string& ip, unsigned int first, unsigned int second)
    : CPduBase(PduType::ServiceLoginRqst), m_identity(identity), m_password(password), m_ip(ip), m_first(first),
      m_second(second)
{
}

bool CServiceLoginRqstPdu::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    EncodeStdString(s, m_identity);
    EncodeStdString(s, m_ip);
    EncodeStdString(s, m_password);
    s << quint32(m_first) << quint32(m_second);
    return ok(s);
}

bool CServiceLoginRqstPdu::Decode(QDataStream& s)
{
    if (!DecodeStdString(s, m_identity) || !DecodeStdString(s, m_ip) || !DecodeStdString(s, m_password))
        return false;
    quint32 first = 0, second = 0;
    s >> first >> second;
    m_first = first;
    m_second = second;
    return ok(s);
}

unsigned int CServiceLoginRqstPdu::GetLength() const
{
    return CPduBase::GetLength() + 8 + GetStdStringLength(m_identity) + GetStdStringLength(m_ip) +
           GetStdStringLength(m_password);
}

// ---------------------------------------------------------------------------
// CServiceLoginRespPdu

CServiceLoginRespPdu::CServiceLoginRespPdu() : CPduBase(PduType::ServiceLoginResp) {}

CServiceLoginRespPdu::CServiceLoginRespPdu(const std::string& name, unsigned int result, unsigned int spare,
                                           unsigned int dataPort, unsigned int videoWidth,
                                           unsigned int videoHeight)
    : CPduBase(PduType::ServiceLoginResp), m_name(name), m_result(result), m_dataPort(dataPort), m_spare(spare),
      m_videoWidth(videoWidth), m_videoHeight(videoHeight)
{
}

bool CServiceLoginRespPdu::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    EncodeStdString(s, m_name);
    s << quint32(m_result) << quint32(m_dataPort) << quint32(m_spare) << quint32(m_videoWidth)
      << quint32(m_videoHeight);
    return ok(s);
}

bool CServiceLoginRespPdu::Decode(QDataStream& s)
{
    if (!DecodeStdString(s, m_name))
        return false;
    quint32 result = 0, dataPort = 0, spare = 0, width = 0, height = 0;
    s >> result >> dataPort >> spare >> width >> height;
    m_result = result;
    m_dataPort = dataPort;
    m_spare = spare;
    m_videoWidth = width;
    m_videoHeight = height;
    return ok(s);
}

unsigned int CServiceLoginRespPdu::GetLength() const
{
    return CPduBase::GetLength() + 20 + GetStdStringLength(m_name);
}

// ---------------------------------------------------------------------------
// CServiceKeepAlivePdu / CServiceLogoutPdu

CServiceKeepAlivePdu::CServiceKeepAlivePdu() : CPduBase(PduType::ServiceKeepAlive) {}

CServiceKeepAlivePdu::CServiceKeepAlivePdu(unsigned int timeStamp)
    : CPduBase(PduType::ServiceKeepAlive), m_timeStamp(timeStamp)
{
}

CServiceKeepAlivePdu::CServiceKeepAlivePdu(unsigned int type, unsigned int timeStamp)
    : CPduBase(type), m_timeStamp(timeStamp)
{
}

bool CServiceKeepAlivePdu::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    s << quint32(m_timeStamp);
    return ok(s);
}

bool CServiceKeepAlivePdu::Decode(QDataStream& s)
{
    quint32 timeStamp = 0;
    s >> timeStamp;
    m_timeStamp = timeStamp;
    return ok(s);
}

unsigned int CServiceKeepAlivePdu::GetLength() const
{
    return CPduBase::GetLength() + 4;
}

CServiceLogoutPdu::CServiceLogoutPdu() : CServiceKeepAlivePdu(PduType::ServiceLogout, 0u) {}

CServiceLogoutPdu::CServiceLogoutPdu(unsigned int value) : CServiceKeepAlivePdu(PduType::ServiceLogout, value) {}

// ---------------------------------------------------------------------------
// CConnectRedirectPdu

CConnectRedirectPdu::CConnectRedirectPdu() : CPduBase(PduType::ConnectRedirect) {}

CConnectRedirectPdu::CConnectRedirectPdu(const std::string& host, unsigned short port)
    : CPduBase(PduType::ConnectRedirect), m_host(host), m_port(port)
{
}

bool CConnectRedirectPdu::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    EncodeStdString(s, m_host);
    s << quint32(m_port);
    return ok(s);
}

bool CConnectRedirectPdu::Decode(QDataStream& s)
{
    if (!DecodeStdString(s, m_host))
        return false;
    quint32 port = 0;
    s >> port;
    m_port = quint16(port & 0xFFFFu);
    return ok(s);
}

unsigned int CConnectRedirectPdu::GetLength() const
{
    return CPduBase::GetLength() + 4 + GetStdStringLength(m_host);
}

// ---------------------------------------------------------------------------
// CServiceAppRqst / CServiceAppIndication

const std::string CServiceAppRqst::SOURCE_NULL = "null";
const std::string CServiceAppRqst::SOURCE_SCREEN = "screen";
const std::string CServiceAppRqst::SOURCE_CAMERA = "camera";
const std::string CServiceAppRqst::SOURCE_REMOTE = "remote";

CServiceAppRqst::CServiceAppRqst() : CPduBase(PduType::ServiceAppRqst) {}

CServiceAppRqst::CServiceAppRqst(const std::string& source) : CPduBase(PduType::ServiceAppRqst), m_source(source) {}

CServiceAppRqst::CServiceAppRqst(unsigned int type, const std::string& source) : CPduBase(type), m_source(source) {}

bool CServiceAppRqst::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    EncodeStdString(s, m_source);
    return ok(s);
}

bool CServiceAppRqst::Decode(QDataStream& s)
{
    return DecodeStdString(s, m_source);
}

unsigned int CServiceAppRqst::GetLength() const
{
    return CPduBase::GetLength() + GetStdStringLength(m_source);
}

CServiceAppIndication::CServiceAppIndication() : CServiceAppRqst(PduType::ServiceAppIndication, std::string()) {}

CServiceAppIndication::CServiceAppIndication(const std::string& source)
    : CServiceAppRqst(PduType::ServiceAppIndication, source)
{
}

// ---------------------------------------------------------------------------
// CImageZoomPdu

CImageZoomPdu::CImageZoomPdu() : CPduBase(PduType::ImageZoom) {}

void CImageZoomPdu::setRect(int v1, int v2, int v3, int v4, int v5)
{
    m_values[0] = v1;
    m_values[1] = v2;
    m_values[2] = v3;
    m_values[3] = v4;
    m_values[4] = v5;
}

// The zoom PDU has always answered true; peers never see the result, and a short
// frame simply leaves the missing values at 0 (QDataStream stops at the end).
bool CImageZoomPdu::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    for (int v : m_values)
        s << qint32(v);
    return true;
}

bool CImageZoomPdu::Decode(QDataStream& s)
{
    for (int& v : m_values) {
        qint32 value = 0;
        s >> value;
        v = value;
    }
    return true;
}

unsigned int CImageZoomPdu::GetLength() const
{
    return CPduBase::GetLength() + 20;
}

// ---------------------------------------------------------------------------
// CNewSearchPdu / CManualSearchPdu

CNewSearchPdu::CNewSearchPdu() : CPduBase(PduType::NewSearch) {}

CNewSearchPdu::CNewSearchPdu(const std::string& newKey, const std::string& secondKey, const std::string& showName,
                             unsigned short port, const QList<SuportProtocol>& protocols, unsigned short numberA,
                             unsigned short connectNum)
    : CNewSearchPdu(PduType::NewSearch, newKey, secondKey, showName, port, protocols, numberA, connectNum)
{
}

CNewSearchPdu::CNewSearchPdu(unsigned int type, const std::string& newKey, const std::string& secondKey,
                             const std::string& showName, unsigned short port,
                             const QList<SuportProtocol>& protocols, unsigned short numberA,
                             unsigned short connectNum)
    : CPduBase(type), m_newKey(newKey), m_secondKey(secondKey), m_showName(showName), m_port(port),
      m_protocols(protocols), m_numberA(numberA), m_connectNum(connectNum), m_checkWord(~type)
{
}

bool CNewSearchPdu::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    EncodeStdString(s, m_newKey);
    EncodeStdString(s, m_secondKey);
    EncodeStdString(s, m_showName);
    s << quint16(m_port) << quint32(m_protocols.size());
    for (const SuportProtocol& p : m_protocols)
        s << quint16(p.m_type) << quint16(p.m_value);
    // The sender has no extra strings to add, whatever a decoded object says.
    s << quint16(m_numberA) << quint16(m_connectNum) << quint32(0) << quint32(m_spare) << quint32(m_checkWord);
    return ok(s);
}

bool CNewSearchPdu::Decode(QDataStream& s)
{
    if (!DecodeStdString(s, m_newKey) || !DecodeStdString(s, m_secondKey) || !DecodeStdString(s, m_showName))
        return false;
    quint16 port = 0;
    quint32 count = 0;
    s >> port >> count;
    m_port = port;
    // Entries, then number A, connect count, extra count, spare and check word.
    if (!ok(s) || !countFits(s, count, 4, 16))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        quint16 type = 0, value = 0;
        s >> type >> value;
        m_protocols.append(SuportProtocol(type, value));
    }
    quint16 numberA = 0, connectNum = 0;
    quint32 extra = 0;
    s >> numberA >> connectNum >> extra;
    m_numberA = numberA;
    m_connectNum = connectNum;
    m_extraCount = extra;
    // Each extra string takes at least its 4-byte count; spare and check word follow.
    if (!ok(s) || !countFits(s, extra, 4, 8))
        return false;
    std::string discarded;
    for (quint32 i = 0; i < extra; ++i) {
        if (!DecodeStdString(s, discarded))
            return false;
    }
    quint32 spare = 0, check = 0;
    s >> spare >> check;
    m_spare = spare;
    m_checkWord = check;
    return ok(s);
}

unsigned int CNewSearchPdu::GetLength() const
{
    return CPduBase::GetLength() + GetStdStringLength(m_newKey) + GetStdStringLength(m_secondKey) +
           GetStdStringLength(m_showName) + 6 + 4 * unsigned(m_protocols.size()) + 16;
}

CManualSearchPdu::CManualSearchPdu() : CNewSearchPdu()
{
    m_type = PduType::ManualSearch;
}

CManualSearchPdu::CManualSearchPdu(const std::string& newKey, const std::string& secondKey,
                                   const std::string& showName, unsigned short port,
                                   const QList<SuportProtocol>& protocols, unsigned short numberA,
                                   unsigned short connectNum)
    : CNewSearchPdu(PduType::ManualSearch, newKey, secondKey, showName, port, protocols, numberA, connectNum)
{
}

// ---------------------------------------------------------------------------
// CSearchRqstPdu / CSearchRespPdu

CSearchRqstPdu::CSearchRqstPdu() : CPduBase(PduType::SearchRqst) {}

CSearchRqstPdu::CSearchRqstPdu(const std::string& identity, const std::string& serviceType,
                               const std::string& nodeName, const std::string& description,
                               const std::string& requestIP, short port, unsigned int status)
    : CSearchRqstPdu(PduType::SearchRqst, identity, serviceType, nodeName, description, requestIP, port, status)
{
}

CSearchRqstPdu::CSearchRqstPdu(unsigned int type, const std::string& identity, const std::string& serviceType,
                               const std::string& nodeName, const std::string& description,
                               const std::string& requestIP, short port, unsigned int status)
    : CPduBase(type), m_identity(identity), m_serviceType(serviceType), m_nodeName(nodeName),
      m_description(description), m_requestIP(requestIP), m_port(port), m_status(status)
{
}

bool CSearchRqstPdu::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    EncodeStdString(s, m_identity);
    EncodeStdString(s, m_nodeName);
    EncodeStdString(s, m_description);
    EncodeStdString(s, m_serviceType);
    EncodeStdString(s, m_requestIP);
    s << qint32(m_port) << quint32(m_status) << quint32(m_spare);
    return ok(s);
}

bool CSearchRqstPdu::Decode(QDataStream& s)
{
    if (!DecodeStdString(s, m_identity) || !DecodeStdString(s, m_nodeName) || !DecodeStdString(s, m_description) ||
        !DecodeStdString(s, m_serviceType) || !DecodeStdString(s, m_requestIP))
        return false;
    quint32 port = 0, status = 0, spare = 0;
    s >> port >> status >> spare;
    m_port = short(quint16(port & 0xFFFFu));
    m_status = status;
    m_spare = spare;
    return ok(s);
}

unsigned int CSearchRqstPdu::GetLength() const
{
    return CPduBase::GetLength() + 12 + GetStdStringLength(m_identity) + GetStdStringLength(m_serviceType) +
           GetStdStringLength(m_nodeName) + GetStdStringLength(m_description) + GetStdStringLength(m_requestIP);
}

CSearchRespPdu::CSearchRespPdu() : CSearchRqstPdu()
{
    m_type = PduType::SearchResp;
}

CSearchRespPdu::CSearchRespPdu(const std::string& identity, const std::string& serviceType,
                               const std::string& nodeName, const std::string& description,
                               const std::string& requestIP, short port, unsigned int status)
    : CSearchRqstPdu(PduType::SearchResp, identity, serviceType, nodeName, description, requestIP, port, status)
{
}
