#pragma once
// The server's session duties on top of CMediaTransport: login check and
// keep-alive echo. Nothing reaches the sink before a successful login.
#include "mediatransport.h"
#include "quillon_export.h"

class CMediaAcceptor;
class CServiceLoginRqstPdu;

class QUILLON_EXPORT CMServerTransport : public CMediaTransport {
    Q_OBJECT
public:
    CMServerTransport(CMediaAcceptor& acceptor, QTcpSocket* socket);
    ~CMServerTransport() override;

    bool HandleLoginRqst(CServiceLoginRqstPdu& request);

    bool IsLoggedIn() const { return GetStatus() == StatusLoggedIn || GetStatus() == StatusMediaConnected; }

    // Compares without an early exit, so that the time taken tells nothing
    // about how much of the expected password matched.
    static bool PasswordMatches(const QByteArray& expected, const std::string& given);

protected:
    bool OnCommandPdu(QDataStream& stream) override;

private:
    CMediaAcceptor& m_acceptor;
};
