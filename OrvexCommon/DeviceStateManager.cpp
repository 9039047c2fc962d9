#include "DeviceStateManager.h"

#include "dedoruzavpdu.h"

#include <QDataStream>
#include <QDebug>
#include <QImage>
#include <QString>

ClientDeviceStateManager* mpDeviceStateManager = nullptr;

namespace {
const char* const g_stateNames[StateTypeCount] = {
    "ST_NONE",         "ST_Video",      "ST_Image",     "ST_Freeze",  "ST_Split",  "ST_TitleLock",
    "ST_PIP",          "ST_VideoControl", "ST_Projection", "ST_VideoPlay", "ST_Switch", "ST_Ready",
};
const char* const g_propertyNames[PropertyTypeCount] = {
    "PT_NONE",          "PT_OpticalZoom",         "PT_DigitalZoom",          "PT_Negative",
    "PT_Mirror",        "PT_Monochrome",          "PT_ImageRotation",        "PT_ImageChanged",
    "PT_ImageFileName", "PT_Waiting",             "PT_TargetStateProperty",  "PT_CurApplicationProtol",
    "PT_CurMainControlID", "PT_ImageData",        "PT_PenWidth",             "PT_PenColor",
    "PT_MouseOperate",  "PT_PlayOrPauze",         "PT_Over",                 "PT_PlayProgress",
    "PT_Volume",        "PT_FilmLength",
};
} // namespace

const char* stateTypeName(unsigned int state)
{
    return state < StateTypeCount ? g_stateNames[state] : "unknown";
}

const char* propertyTypeName(int property)
{
    return property >= 0 && property < PropertyTypeCount ? g_propertyNames[property] : "unknown";
}

// ---------------------------------------------------------------------------
// DeviceStateBase

DeviceStateBase::DeviceStateBase(StateType type)
    : m_type(type)
{
    InitAllProperties();
}

DeviceStateBase::DeviceStateBase(const DeviceStateBase& o)
    : m_type(o.m_type)
{
    for (int p = 0; p < PropertyTypeCount; ++p) {
        m_properties[p] = o.m_properties[p];
        m_valid[p] = o.m_valid[p];
    }
}

DeviceStateBase::~DeviceStateBase() = default;

void DeviceStateBase::InitProperty(PropertyType property)
{
    if (IsUnknownProperty(property))
        return;
    m_properties[property] = 0;
    bool valid = false;
    switch (m_type) {
    case ST_Video:
        valid = property >= PT_OpticalZoom && property <= PT_Monochrome;
        break;
    case ST_Image:
        valid = property == PT_ImageRotation || property == PT_ImageChanged || property == PT_ImageFileName
            || property == PT_ImageData;
        break;
    default:
        break;
    }
    m_valid[property] = valid;
}

void DeviceStateBase::InitAllProperties()
{
    for (int p = 0; p < PropertyTypeCount; ++p)
        InitProperty(PropertyType(p));
}

void DeviceStateBase::StateChangedOut(StateType)
{
    if (m_type != ST_Image)
        return;
    // Leaving image state drops the image and its file name.
    if (m_properties[PT_ImageChanged] != 0)
        m_properties[PT_ImageChanged] = 0;
    m_properties[PT_ImageFileName] = 0;
    m_properties[PT_ImageData] = 0;
    m_properties[PT_ImageRotation] = 0;
}

void DeviceStateBase::StateChangeIn(StateType) {}

DeviceStateBase& DeviceStateBase::operator=(const StateType& type)
{
    const bool changed = m_type != type;
    m_type = type;
    if (changed)
        InitAllProperties();
    return *this;
}

DeviceStateBase& DeviceStateBase::operator=(const DeviceStateBase& o)
{
    if (this == &o)
        return *this;
    m_type = o.m_type;
    for (int p = 0; p < PropertyTypeCount; ++p) {
        m_properties[p] = o.m_properties[p];
        m_valid[p] = o.m_valid[p];
    }
    return *this;
}

bool DeviceStateBase::operator==(const DeviceStateBase& o) const
{
    if (m_type != o.m_type)
        return false;
    for (int p = 0; p < PropertyTypeCount; ++p) {
        if (m_valid[p] != o.m_valid[p])
            return false;
        if (m_valid[p] && m_properties[p] != o.m_properties[p])
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// ClientDeviceStateDelegate: every callback is optional.

void ClientDeviceStateDelegate::DeviceStateChanged(ClientDeviceStateManager*, StateType) {}
void ClientDeviceStateDelegate::DevicePropertyChanged(ClientDeviceStateManager*, StateType, PropertyType,
                                                      const ObjectValue&)
{
}
void ClientDeviceStateDelegate::DeviceStateSynced(ClientDeviceStateManager*) {}
void ClientDeviceStateDelegate::DeviceStateNotifyEnabled(ClientDeviceStateManager*) {}
void ClientDeviceStateDelegate::DeviceStateNotSynced(ClientDeviceStateManager*) {}

// ---------------------------------------------------------------------------
// ClientDeviceStateManager

ClientDeviceStateManager::ClientDeviceStateManager()
    : m_detached(ST_NONE)
{
    InitAllState();
    resetTimeStamp();
}

ClientDeviceStateManager::~ClientDeviceStateManager()
{
    m_states[0] = nullptr;
    for (unsigned int s = 1; s < StateTypeCount; ++s) {
        delete m_states[s];
        m_states[s] = nullptr;
    }
    // Only the process-wide instance clears the global; sources may own models of their own.
    if (mpDeviceStateManager == this)
        mpDeviceStateManager = nullptr;
}

void ClientDeviceStateManager::InitAllState()
{
    int current = -1;
    for (unsigned int s = 1; s < StateTypeCount; ++s) {
        if (m_states[0] && m_states[0] == m_states[s])
            current = int(s);
        delete m_states[s];
        DeviceStateBase* state = InitState(StateType(s));
        if (!state)
            state = ClientDeviceStateManager::InitState(StateType(s));
        m_states[s] = state;
    }
    // The current pointer must not outlive the object it pointed at.
    m_states[0] = current > 0 ? m_states[current] : nullptr;
}

DeviceStateBase* ClientDeviceStateManager::InitState(StateType state)
{
    return new DeviceStateBase(state);
}

ClientDeviceStateManager* ClientDeviceStateManager::GetInstance()
{
    if (!mpDeviceStateManager)
        mpDeviceStateManager = new ClientDeviceStateManager;
    return mpDeviceStateManager;
}

ClientDeviceStateManager& ClientDeviceStateManager::GetInstanceRef()
{
    return *GetInstance();
}

void ClientDeviceStateManager::FreeInstance()
{
    delete mpDeviceStateManager;
    mpDeviceStateManager = nullptr;
}

DeviceStateBase* ClientDeviceStateManager::stateSlot(unsigned int state) const
{
    return state < StateTypeCount ? m_states[state] : nullptr;
}

void ClientDeviceStateManager::resetAllState(bool notify)
{
    if (DeviceStateBase* old = m_states[0]) {
        m_states[0] = nullptr;
        old->StateChangedOut(ST_NONE);
        if (notify)
            notifyStateChanged(old->getStateType());
    }
    InitAllState();
    resetTimeStamp();
}

void ClientDeviceStateManager::SetState(StateType state, bool notify)
{
    if (unsigned(state) >= StateTypeCount) {
        qWarning() << "ClientDeviceStateManager::SetState, unknown state" << unsigned(state);
        return;
    }
    StateType oldType = ST_NONE;
    if (DeviceStateBase* old = m_states[0]) {
        if (old->getStateType() == state)
            return;
        oldType = old->getStateType();
        if (state != ST_NONE)
            m_states[0] = m_states[state];
        DeviceStateBase* current = m_states[0];
        old->StateChangedOut(current->getStateType());
        current->StateChangeIn(oldType);
    } else {
        if (state != ST_NONE) {
            m_states[0] = m_states[state];
            m_states[0]->StateChangeIn(ST_NONE);
        }
    }
    if (notify)
        notifyStateChanged(oldType);
}

void ClientDeviceStateManager::SetProperty(StateType state, PropertyType property, const ObjectValue& value,
                                           bool notify)
{
    DeviceStateBase* target = stateSlot(state);
    if (!target || DeviceStateBase::IsUnknownProperty(property)) {
        if (!target && unsigned(state) >= StateTypeCount)
            qWarning() << "ClientDeviceStateManager::SetProperty, unknown state" << unsigned(state);
        else if (target)
            qWarning() << "ClientDeviceStateManager::SetProperty, unknown property" << int(property);
        return;
    }
    ObjectValue& slot = (*target)[property];
    const ObjectValue old = slot;
    if (old == value)
        return;
    slot = value;
    if (notify)
        notifyPropertyChanged(state, property, old);
}

void ClientDeviceStateManager::SetProperty(PropertyType property, const ObjectValue& value, bool notify)
{
    if (!m_states[0])
        return;
    SetProperty(CurrentStateType(), property, value, notify);
}

StateType ClientDeviceStateManager::CurrentStateType() const
{
    return m_states[0] ? m_states[0]->getStateType() : ST_NONE;
}

DeviceStateBase& ClientDeviceStateManager::operator[](StateType state)
{
    DeviceStateBase* target = stateSlot(state);
    return target ? *target : m_detached;
}

DeviceStateBase& ClientDeviceStateManager::operator[](int state)
{
    return state < 0 ? m_detached : (*this)[StateType(state)];
}

bool ClientDeviceStateManager::AddDelegate(ClientDeviceStateDelegate* delegate)
{
    if (!delegate)
        return false;
    for (ClientDeviceStateDelegate* d : m_delegates) {
        if (d == delegate)
            return true;
    }
    for (ClientDeviceStateDelegate*& d : m_delegates) {
        if (!d) {
            d = delegate;
            return true;
        }
    }
    return false;
}

bool ClientDeviceStateManager::RemoveDelegate(ClientDeviceStateDelegate* delegate)
{
    if (!delegate)
        return false;
    for (ClientDeviceStateDelegate*& d : m_delegates) {
        if (d == delegate) {
            d = nullptr;
            return true;
        }
    }
    return false;
}

// Delegates may add or remove themselves while being told: each slot is read when its turn comes.
void ClientDeviceStateManager::notifyStateChanged(StateType oldState)
{
    for (int i = 0; i < MaxDelegates; ++i) {
        if (ClientDeviceStateDelegate* d = m_delegates[i])
            d->DeviceStateChanged(this, oldState);
    }
}

void ClientDeviceStateManager::notifyPropertyChanged(StateType state, PropertyType property,
                                                     const ObjectValue& oldValue)
{
    for (int i = 0; i < MaxDelegates; ++i) {
        if (ClientDeviceStateDelegate* d = m_delegates[i])
            d->DevicePropertyChanged(this, state, property, oldValue);
    }
}

void ClientDeviceStateManager::notifySynced()
{
    for (int i = 0; i < MaxDelegates; ++i) {
        if (ClientDeviceStateDelegate* d = m_delegates[i])
            d->DeviceStateSynced(this);
    }
}

void ClientDeviceStateManager::notifyNotifyEnabled()
{
    for (int i = 0; i < MaxDelegates; ++i) {
        if (ClientDeviceStateDelegate* d = m_delegates[i])
            d->DeviceStateNotifyEnabled(this);
    }
}

void ClientDeviceStateManager::notifyNotSynced()
{
    for (int i = 0; i < MaxDelegates; ++i) {
        if (ClientDeviceStateDelegate* d = m_delegates[i])
            d->DeviceStateNotSynced(this);
    }
}

void ClientDeviceStateManager::setTimeStamp(unsigned int stamp)
{
    m_clientTimeStamp = stamp;
    m_deviceTimeStamp = stamp;
}

void ClientDeviceStateManager::resetTimeStamp()
{
    setTimeStamp(0);
}

void ClientDeviceStateManager::addTimeStamp(unsigned int n)
{
    m_clientTimeStamp += n;
    if (m_clientTimeStamp == 0)
        m_clientTimeStamp = 1;
}

bool ClientDeviceStateManager::didTimeStampSynced() const
{
    return m_clientTimeStamp != 0 && m_clientTimeStamp == m_deviceTimeStamp;
}

bool ClientDeviceStateManager::doSyncTimeStamp(const unsigned int& deviceStamp, bool notify, bool reset)
{
    if (!didTimeStampSynced())
        return false;
    m_deviceTimeStamp = deviceStamp;
    addTimeStamp(1);
    if (didTimeStampSynced())
        return true;
    if (notify)
        notifyNotSynced();
    if (reset)
        resetTimeStamp();
    return false;
}

bool ClientDeviceStateManager::doSyncFromStream(QDataStream& stream)
{
    CClientStateSyncPdu pdu(0);
    if (!pdu.Decode(stream))
        return false;

    switch (pdu.GetCommand()) {
    case CClientStateSyncPdu::CommandChange: {
        const unsigned int stamp = pdu.GetTimeStamp();
        if (!doSyncTimeStamp(stamp, true, true))
            return true;
        const unsigned int received = pdu.GetCurrentState();
        qDebug() << "doSyncFromStream command001" << received;
        if (received >= StateTypeCount) {
            // No such state: the switch and its properties are dropped, the other states still apply.
            qWarning() << "ClientDeviceStateManager::doSyncFromStream, unknown current state" << received;
        } else {
            SetState(StateType(received), true);
            const DeviceStateBase& current = pdu.GetState(received);
            for (int p = 1; p < PropertyTypeCount; ++p) {
                if (current.IsValidProperty(p))
                    SetProperty(PropertyType(p), current[p], true);
            }
        }
        for (unsigned int s = 1; s < StateTypeCount; ++s) {
            const DeviceStateBase& other = pdu.GetState(s);
            if (s == unsigned(CurrentStateType()) || other.getStateType() == ST_NONE)
                continue;
            for (int p = 1; p < PropertyTypeCount; ++p) {
                if (other.IsValidProperty(p))
                    SetProperty(StateType(s), PropertyType(p), other[p], true);
            }
        }
        break;
    }
    case CClientStateSyncPdu::CommandNotify: {
        bool enabled = false;
        if (pdu.GetNotifyFlag() != 0) {
            m_clientTimeStamp = pdu.GetTimeStamp();
            enabled = m_clientTimeStamp != 0;
        }
        if (enabled) {
            qDebug() << "CClientStateSyncPdu::DecodeCommand002 is successful!";
            m_deviceTimeStamp = m_clientTimeStamp;
            notifyNotifyEnabled();
            notifyStateChanged(ST_NONE);
        } else {
            qDebug() << "CClientStateSyncPdu::DecodeCommand002 is failed!";
            resetTimeStamp();
            notifyNotSynced();
        }
        break;
    }
    case CClientStateSyncPdu::CommandSnapshot: {
        m_clientTimeStamp = pdu.GetTimeStamp();
        const unsigned int received = pdu.GetCurrentState();
        if (received >= StateTypeCount)
            qWarning() << "ClientDeviceStateManager::doSyncFromStream, unknown current state" << received;
        else if (received != ST_NONE)
            m_states[0] = m_states[received];
        for (unsigned int s = 1; s < StateTypeCount; ++s) {
            const DeviceStateBase& other = pdu.GetState(s);
            if (other.getStateType() == ST_NONE)
                continue;
            DeviceStateBase& model = *m_states[s];
            for (int p = 1; p < PropertyTypeCount; ++p) {
                if (other.IsValidProperty(p))
                    model[p] = other[p];
            }
        }
        notifySynced();
        break;
    }
    case CClientStateSyncPdu::CommandSwitchState: {
        const unsigned int stamp = pdu.GetTimeStamp();
        if (!doSyncTimeStamp(stamp, true, true))
            return true;
        SetProperty(ST_Image, PT_ImageFileName, pdu.GetFileName(), true);
        break;
    }
    default:
        return false;
    }
    return true;
}
