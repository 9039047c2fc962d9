#include "dedoruzavpdu.h"

#include <QDebug>
#include <QIODevice>
#include <algorithm>
#include <cstring>

namespace {

bool isOk(const QDataStream& s)
{
    return s.status() == QDataStream::Ok;
}

// How many items of itemSize bytes the rest of the data can hold, at most count.
// Decoders never loop or reserve on a count beyond that.
quint32 backedCount(QDataStream& s, quint32 count, int itemSize)
{
    if (!isOk(s))
        return 0;
    const QIODevice* device = s.device();
    const qint64 available = device ? std::max<qint64>(device->bytesAvailable(), 0) : 0;
    const qint64 fit = available / itemSize;
    return qint64(count) <= fit ? count : quint32(fit);
}

QString valueText(const ObjectValue& v)
{
    if (v.isType<int>())
        return QString::number(v.data<int>());
    if (v.isType<unsigned int>())
        return QString::number(v.data<unsigned int>());
    if (v.isType<QString>())
        return v.data<QString>();
    return v.isNull() ? QStringLiteral("null") : QStringLiteral("?");
}

} // namespace

// ---------------------------------------------------------------------------
// CDocCCommandPdu

CDocCCommandPdu::CDocCCommandPdu(unsigned int command, unsigned int parameter)
    : CPduBase(PduType::DocCCommand)
    , m_command(command)
    , m_parameter(parameter)
{
}

bool CDocCCommandPdu::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    s << quint32(m_command) << quint32(m_parameter);
    return isOk(s);
}

bool CDocCCommandPdu::Decode(QDataStream& s)
{
    quint32 command = 0;
    quint32 parameter = 0;
    s >> command >> parameter;
    m_command = command;
    m_parameter = parameter;
    return isOk(s);
}

unsigned int CDocCCommandPdu::GetLength() const
{
    return 20;
}

// ---------------------------------------------------------------------------
// CDocCImageCommandPdu

CDocCImageCommandPdu::CDocCImageCommandPdu()
    : CDocCImageCommandPdu(PduType::DocCImageCommand, 0, std::string())
{
}

CDocCImageCommandPdu::CDocCImageCommandPdu(unsigned int command, const std::string& fileName)
    : CDocCImageCommandPdu(PduType::DocCImageCommand, command, fileName)
{
}

CDocCImageCommandPdu::CDocCImageCommandPdu(unsigned int type, unsigned int command, const std::string& fileName)
    : CPduBase(type)
    , m_command(command)
    , m_fileName(fileName)
{
}

bool CDocCImageCommandPdu::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    s << quint32(m_command);
    EncodeStdString(s, m_fileName);
    return isOk(s);
}

bool CDocCImageCommandPdu::Decode(QDataStream& s)
{
    quint32 command = 0;
    s >> command;
    m_command = command;
    if (!isOk(s))
        return false;
    return DecodeStdString(s, m_fileName);
}

unsigned int CDocCImageCommandPdu::GetLength() const
{
    return 12 + 4 + GetStdStringLength(m_fileName);
}

// ---------------------------------------------------------------------------
// CDocCImageTransferPdu

CDocCImageTransferPdu::CDocCImageTransferPdu()
    : CDocCImageCommandPdu(PduType::DocCImageTransfer, 0, std::string())
{
}

CDocCImageTransferPdu::CDocCImageTransferPdu(unsigned int command, const std::string& fileName,
                                             unsigned int totalLength, unsigned int partId,
                                             unsigned int partLength, unsigned int commandFlag, const char* data)
    : CDocCImageCommandPdu(PduType::DocCImageTransfer, command, fileName)
    , m_commandFlag(commandFlag)
    , m_partId(partId)
    , m_totalLength(totalLength)
{
    // A chunk carries at most the data area; longer data is not taken at all.
    if (partLength <= MaxPartLength) {
        m_partLength = partLength;
        if (data)
            std::memcpy(m_data, data, partLength);
        else
            std::memset(m_data, 0, partLength);
    }
}

bool CDocCImageTransferPdu::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    s << quint32(m_command);
    EncodeStdString(s, m_fileName);
    s << quint32(m_commandFlag) << quint32(m_partId) << quint32(m_partLength) << quint32(m_totalLength);
    s.writeRawData(m_data, int(m_partLength));
    return isOk(s);
}

bool CDocCImageTransferPdu::Decode(QDataStream& s)
{
    m_partLength = 0;
    if (!CDocCImageCommandPdu::Decode(s))
        return false;
    quint32 flag = 0;
    quint32 partId = 0;
    quint32 partLength = 0;
    quint32 total = 0;
    s >> flag >> partId >> partLength >> total;
    m_commandFlag = flag;
    m_partId = partId;
    m_totalLength = total;
    if (!isOk(s))
        return false;
    if (partLength > MaxPartLength) {
        // Larger than the data area: the chunk is refused and its data left unread.
        s.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    if (backedCount(s, partLength, 1) < partLength) {
        s.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    if (s.readRawData(m_data, int(partLength)) != int(partLength)) {
        s.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    m_partLength = partLength;
    return isOk(s);
}

unsigned int CDocCImageTransferPdu::GetLength() const
{
    return 12 + 4 + GetStdStringLength(m_fileName) + 16 + m_partLength;
}

// ---------------------------------------------------------------------------
// CEventPdu

CEventPdu::CEventPdu()
    : CPduBase(PduType::Event)
{
}

CEventPdu::CEventPdu(unsigned int type)
    : CPduBase(type)
{
}

CEventPdu::CEventPdu(ActionType action, unsigned int count, const std::vector<int>& coordinates)
    : CPduBase(PduType::Event)
    , m_action(action)
    , m_coordinates(coordinates)
{
    // The count never claims more points than the coordinates hold, so that the
    // frame length and the written points agree.
    m_count = unsigned(std::min<size_t>(count, coordinates.size() / 2));
}

bool CEventPdu::Encode(QDataStream& s) const
{
    CPduBase::Encode(s);
    s << quint32(m_action) << quint32(m_count);
    const size_t n = size_t(m_count) * 2;
    for (size_t i = 0; i < n && i < m_coordinates.size(); ++i)
        s << qint32(m_coordinates[i]);
    return true;
}

bool CEventPdu::Decode(QDataStream& s)
{
    quint32 action = 0;
    quint32 count = 0;
    s >> action;
    if (!isOk(s))
        return true;
    m_action = ActionType(action);
    s >> count;
    const quint32 pairs = backedCount(s, count, 8);
    m_coordinates.reserve(m_coordinates.size() + size_t(pairs) * 2);
    for (quint32 i = 0; i < pairs; ++i) {
        qint32 x = 0;
        qint32 y = 0;
        s >> x >> y;
        m_coordinates.push_back(x);
        m_coordinates.push_back(y);
    }
    // A count the data cannot back stops at the last whole point.
    if (pairs < count)
        s.setStatus(QDataStream::ReadPastEnd);
    m_count = pairs;
    return true;
}

unsigned int CEventPdu::GetLength() const
{
    return 12 + 8 + 8 * m_count;
}

void CEventPdu::AddPoint(int x, int y)
{
    ++m_count;
    m_coordinates.push_back(x);
    m_coordinates.push_back(y);
}

QPoint CEventPdu::operator[](unsigned int i) const
{
    const size_t x = size_t(i) * 2;
    if (i >= m_count || x + 1 >= m_coordinates.size())
        return QPoint(0, 0);
    return QPoint(m_coordinates[x], m_coordinates[x + 1]);
}

// ---------------------------------------------------------------------------
// CPointPdu

CPointPdu::CPointPdu()
    : CEventPdu(PduType::Point)
{
}

bool CPointPdu::Encode(QDataStream& s) const
{
    if (!CEventPdu::Encode(s))
        return false;
    s << qint32(m_degrees);
    return true;
}

bool CPointPdu::Decode(QDataStream& s)
{
    if (!CEventPdu::Decode(s))
        return false;
    if (isOk(s)) {
        qint32 degrees = 0;
        s >> degrees;
        if (isOk(s))
            m_degrees = degrees;
    }
    return true;
}

unsigned int CPointPdu::GetLength() const
{
    return CEventPdu::GetLength() + 4;
}

// ---------------------------------------------------------------------------
// CVideoPlayPdu

CVideoPlayPdu::CVideoPlayPdu()
    : CPduBase(PduType::VideoPlay)
{
}

CVideoPlayPdu::CVideoPlayPdu(unsigned int command)
    : CPduBase(PduType::VideoPlay)
    , m_command(command)
{
}

bool CVideoPlayPdu::Encode(QDataStream& s) const
{
    switch (m_command) {
    case CommandQueryAnswer:
        CPduBase::Encode(s);
        EncodeCommand001(s);
        return true;
    case CommandSetItem:
        CPduBase::Encode(s);
        EncodeCommand002(s);
        return true;
    default:
        return false;
    }
}

bool CVideoPlayPdu::Decode(QDataStream& s)
{
    ClientDeviceStateManager* model = ClientDeviceStateManager::GetInstance();
    quint32 command = 0;
    quint32 count = 0;
    s >> command;
    if (!isOk(s))
        return true;
    m_command = command;
    s >> count;
    const quint32 items = backedCount(s, count, 8);
    bool progressLast = false;
    for (quint32 i = 0; i < items; ++i) {
        quint32 id = 0;
        quint32 value = 0;
        s >> id >> value;
        progressLast = false;
        switch (id) {
        case ItemPlayOrPause:
            model->SetProperty(ST_VideoPlay, PT_PlayOrPauze, static_cast<unsigned int>(value), true);
            break;
        case ItemOver:
            model->SetProperty(ST_VideoPlay, PT_Over, static_cast<unsigned int>(value), true);
            break;
        case ItemVolume:
            model->SetProperty(ST_VideoPlay, PT_Volume, static_cast<unsigned int>(value), true);
            break;
        case ItemPlayProgress:
            m_playProgress = value;
            progressLast = true;
            break;
        default:
            break;
        }
    }
    if (items < count) {
        s.setStatus(QDataStream::ReadPastEnd);
    } else if (isOk(s)) {
        std::string name;
        if (DecodeStdString(s, name)) {
            m_filmName = name;
            quint32 length = 0;
            s >> length;
            if (isOk(s)) {
                m_filmLength = length;
                model->SetProperty(ST_VideoPlay, PT_FilmLength, static_cast<unsigned int>(length), true);
            }
        }
    }
    // The position goes last, so that observers already know the film length.
    if (progressLast)
        model->SetProperty(ST_VideoPlay, PT_PlayProgress, static_cast<unsigned int>(m_playProgress), true);
    return true;
}

unsigned int CVideoPlayPdu::GetLength() const
{
    switch (m_command) {
    case CommandQueryAnswer:
        return GetLengthCommand001();
    case CommandSetItem:
        return GetLengthCommand002();
    default:
        return 0;
    }
}

bool CVideoPlayPdu::EncodeCommand001(QDataStream& s) const
{
    s << quint32(m_command);
    return isOk(s);
}

bool CVideoPlayPdu::DecodeCommand001(QDataStream&)
{
    return true;
}

unsigned int CVideoPlayPdu::GetLengthCommand001() const
{
    return 16;
}

bool CVideoPlayPdu::EncodeCommand002(QDataStream& s) const
{
    s << quint32(m_command) << qint32(1) << quint32(m_itemId) << quint32(m_itemValue);
    return isOk(s);
}

bool CVideoPlayPdu::DecodeCommand002(QDataStream&)
{
    return true;
}

unsigned int CVideoPlayPdu::GetLengthCommand002() const
{
    return 28;
}

void CVideoPlayPdu::SetPropertyValue(unsigned int property, unsigned int value)
{
    m_itemValue = value;
    switch (property) {
    case PT_PlayOrPauze:
        m_itemId = ItemPlayOrPause;
        break;
    case PT_Over:
        m_itemId = ItemOver;
        break;
    case PT_PlayProgress:
        m_itemId = ItemPlayProgress;
        break;
    case PT_Volume:
        m_itemId = ItemVolume;
        break;
    default:
        m_itemId = 0;
        break;
    }
}

// ---------------------------------------------------------------------------
// CClientStateSyncPdu

CClientStateSyncPdu::CClientStateSyncPdu(unsigned int command)
    : CPduBase(PduType::ClientStateSync)
    , m_command(command)
    , m_timeStamp(ClientDeviceStateManager::GetInstance()->clientTimeStamp())
{
}

bool CClientStateSyncPdu::Encode(QDataStream& s) const
{
    switch (m_command) {
    case CommandChange:
        CPduBase::Encode(s);
        return EncodeCommand001(s);
    case CommandNotify:
        CPduBase::Encode(s);
        return EncodeCommand002(s);
    case CommandSnapshot:
        CPduBase::Encode(s);
        return EncodeCommand003(s);
    case CommandSwitchState:
        CPduBase::Encode(s);
        return EncodeCommand004(s);
    default:
        return false;
    }
}

bool CClientStateSyncPdu::Decode(QDataStream& s)
{
    quint32 command = 0;
    s >> command;
    if (!isOk(s))
        return false;
    m_command = command;
    switch (command) {
    case CommandChange:
        return DecodeCommand001(s);
    case CommandNotify:
        return DecodeCommand002(s);
    case CommandSnapshot:
        return DecodeCommand003(s);
    case CommandSwitchState:
        return DecodeCommand004(s);
    default:
        return false;
    }
}

unsigned int CClientStateSyncPdu::GetLength() const
{
    switch (m_command) {
    case CommandChange:
        return GetLengthCommand001();
    case CommandNotify:
        return GetLengthCommand002();
    case CommandSnapshot:
        return GetLengthCommand003();
    case CommandSwitchState:
        return GetLengthCommand004();
    default:
        return 0;
    }
}

bool CClientStateSyncPdu::storeItem(const char* decoder, unsigned int state, int property, int value)
{
    if (state >= StateTypeCount || DeviceStateBase::IsUnknownProperty(property))
        return false;
    DeviceStateBase& target = m_states[state];
    ObjectValue& slot = target[property];
    const QString old = valueText(slot);
    target.setStateType(StateType(state));
    slot = value;
    target.SetValidProperty(property, true);
    const bool current = state == m_currentState;
    qDebug().noquote() << QStringLiteral("%1 %2 property %3%4%5, old value is %6")
                              .arg(QLatin1String(decoder), QLatin1String(stateTypeName(state)),
                                   QLatin1String(propertyTypeName(property)),
                                   current ? QStringLiteral(" changed and new value is ")
                                           : QStringLiteral(" changed and value new is "),
                                   QString::number(value), old);
    return true;
}

bool CClientStateSyncPdu::EncodeCommand001(QDataStream&) const
{
    // Changes only ever come from the camera.
    return false;
}

unsigned int CClientStateSyncPdu::readItems(QDataStream& s, const char* decoder, quint32 count, const quint32* state)
{
    const quint32 items = backedCount(s, count, state ? 8 : 12);
    unsigned int dropped = 0;
    for (quint32 i = 0; i < items; ++i) {
        qint32 itemState = state ? qint32(*state) : 0;
        qint32 property = 0;
        qint32 value = 0;
        if (!state)
            s >> itemState;
        s >> property >> value;
        if (!storeItem(decoder, quint32(itemState), property, value))
            ++dropped;
    }
    if (items < count)
        s.setStatus(QDataStream::ReadPastEnd);
    return dropped;
}

bool CClientStateSyncPdu::DecodeCommand001(QDataStream& s)
{
    m_timeStamp = 0; // a stamp that cannot be read never counts as the next one
    static const char decoder[] = "CClientStateSyncPdu::DecodeCommand001";
    quint32 stamp = 0;
    quint32 current = 0;
    s >> stamp >> current;
    if (!isOk(s))
        return true;
    m_timeStamp = stamp;
    m_currentState = current;
    if (current < StateTypeCount)
        m_states[current].setStateType(StateType(current));
    qDebug().noquote() << QStringLiteral("%1 currentState is:%2").arg(QLatin1String(decoder),
                                                                       QLatin1String(stateTypeName(current)));

    quint32 countA = 0;
    s >> countA;
    if (isOk(s))
        qDebug().noquote() << QStringLiteral("%1 current state property changed count is %2")
                                  .arg(QLatin1String(decoder))
                                  .arg(countA);
    unsigned int dropped = readItems(s, decoder, countA, &current);
    if (isOk(s)) {
        quint32 countB = 0;
        s >> countB;
        if (isOk(s))
            qDebug().noquote() << QStringLiteral("%1 other state property changed count is %2")
                                      .arg(QLatin1String(decoder))
                                      .arg(countB);
        dropped += readItems(s, decoder, countB, nullptr);
    }
    if (dropped)
        qWarning() << "CClientStateSyncPdu::DecodeCommand001, items out of range dropped:" << dropped;
    return true;
}

unsigned int CClientStateSyncPdu::GetLengthCommand001() const
{
    return 0;
}

bool CClientStateSyncPdu::EncodeCommand002(QDataStream& s) const
{
    s << quint32(m_command) << quint32(m_timeStamp);
    return isOk(s);
}

bool CClientStateSyncPdu::DecodeCommand002(QDataStream& s)
{
    m_timeStamp = 0;
    quint32 flag = 0;
    quint32 stamp = 0;
    s >> flag;
    if (!isOk(s))
        return true;
    m_notifyFlag = flag;
    s >> stamp;
    m_timeStamp = stamp;
    return true;
}

unsigned int CClientStateSyncPdu::GetLengthCommand002() const
{
    return 20;
}

bool CClientStateSyncPdu::EncodeCommand003(QDataStream& s) const
{
    s << quint32(m_command);
    return isOk(s);
}

bool CClientStateSyncPdu::DecodeCommand003(QDataStream& s)
{
    m_timeStamp = 0;
    static const char decoder[] = "CClientStateSyncPdu::DecodeCommand003";
    quint32 stamp = 0;
    quint32 current = 0;
    quint32 count = 0;
    s >> stamp >> current >> count;
    if (!isOk(s))
        return true;
    m_timeStamp = stamp;
    m_currentState = current;
    qDebug().noquote() << QStringLiteral("%1 current state is %2 and property changed count is %3")
                              .arg(QLatin1String(decoder), QLatin1String(stateTypeName(current)))
                              .arg(count);
    const unsigned int dropped = readItems(s, decoder, count, nullptr);
    if (dropped)
        qWarning() << "CClientStateSyncPdu::DecodeCommand003, items out of range dropped:" << dropped;
    return true;
}

unsigned int CClientStateSyncPdu::GetLengthCommand003() const
{
    return 16;
}

bool CClientStateSyncPdu::EncodeCommand004(QDataStream& s) const
{
    s << quint32(m_command) << quint32(m_timeStamp) << quint32(m_targetState) << qint32(0);
    return isOk(s);
}

bool CClientStateSyncPdu::DecodeCommand004(QDataStream& s)
{
    m_timeStamp = 0;
    quint32 word = 0;
    quint32 stamp = 0;
    s >> word >> stamp;
    if (!isOk(s))
        return true;
    m_notifyFlag = word;
    m_timeStamp = stamp;
    std::string name;
    if (DecodeStdString(s, name))
        m_fileName = QString::fromUtf8(name.data(), int(name.size()));
    return true;
}

unsigned int CClientStateSyncPdu::GetLengthCommand004() const
{
    return 28;
}
