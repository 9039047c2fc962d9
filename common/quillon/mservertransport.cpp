#include "mservertransport.h"

#include "mediaacceptor.h"
#include "peloruspdu.h"

#include <QDebug>
#include <QPointer>
#include <QSize>

CMServerTransport::CMServerTransport(CMediaAcceptor& acceptor, QTcpSocket* socket)
    : CMediaTransport(&acceptor, socket), m_acceptor(acceptor)
{
}

CMServerTransport::~CMServerTransport() = default;

bool CMServerTransport::PasswordMatches(const QByteArray& expected, const std::string& given)
{
    // Runs over the given bytes only: the loop length depends on what the
    // peer sent, never on the secret.
    const size_t expectedLength = size_t(expected.size());
    unsigned int diff = expectedLength == given.size() ? 0u : 1u;
    for (size_t i = 0; i < given.size(); ++i) {
        const unsigned char e = expectedLength ? static_cast<unsigned char>(expected[int(i % expectedLength)]) : 0;
        diff |= unsigned(e ^ static_cast<unsigned char>(given[i]));
    }
    return diff == 0;
}

bool CMServerTransport::OnCommandPdu(QDataStream& stream)
{
    const unsigned int type = m_commdPdu.GetType();
    switch (type) {
    case PduType::ServiceLoginRqst:
    case PduType::OldLoginRqst: {
        CServiceLoginRqstPdu request;
        if (!request.Decode(stream))
            return false;
        return HandleLoginRqst(request);
    }
    case PduType::ServiceKeepAlive:
    case PduType::OldKeepAlive: {
        CServiceKeepAlivePdu keepAlive;
        keepAlive.Decode(stream);
        SendCommand(keepAlive);
        return true;
    }
    default:
        // A client that has not logged in gets nothing through to the owner.
        if (!IsLoggedIn()) {
            qWarning().nospace() << "CMServerTransport::OnCommandPdu, not logged in. type=" << type;
            return true;
        }
        if (m_sink)
            return m_sink->OnRecvCommand(int(type), stream, this);
        return true;
    }
}

bool CMServerTransport::HandleLoginRqst(CServiceLoginRqstPdu& request)
{
    QString name;
    QString password;
    int number = 0;
    QSize videoSize;
    const bool answered = m_acceptor.OnLoginInfomation(name, password, number, videoSize);
    const std::string nameBytes = name.toUtf8().toStdString();
    const QByteArray expected = password.toUtf8();
    // Nobody to ask means nothing to check against: no login.
    const bool match = PasswordMatches(expected, request.GetPassword()) && answered;
    password.fill(QLatin1Char('\0'));

    if (!match) {
        CServiceLoginRespPdu resp(nameBytes, 0xFFFFFFFFu, 0, 0, 0, 0);
        SendCommand(resp);
        SetStatus(StatusAccepted);
        qWarning().nospace().noquote() << "CMServerTransport::HandleLoginRqst, invaild password! type="
                                       << QString::fromStdString(request.GetIdentity())
                                       << ",peer=" << QString::fromStdString(request.GetIP());
        return false;
    }
    const unsigned int width = videoSize.isValid() ? unsigned(videoSize.width()) : 0xFFFFFFFFu;
    const unsigned int height = videoSize.isValid() ? unsigned(videoSize.height()) : 0xFFFFFFFFu;
    CServiceLoginRespPdu resp(nameBytes, 0, 0, m_acceptor.GetMediaPort(), width, height);
    SendCommand(resp);
    SetStatus(StatusLoggedIn);
    qDebug().nospace().noquote() << "CMServerTransport::HandleLoginRqst, type=" << QString::fromStdString(request.GetIdentity())
                                 << ",peer=" << QString::fromStdString(request.GetIP());
    return true;
}
