#pragma once
// The client's copy of the camera's state machine: one object per device state,
// the current state, the synchronisation time stamps and the observers.
#include "ObjectValue.h"
#include "orvexcommon_export.h"

class QDataStream;

// The numbers travel on the wire (state synchronisation).
enum StateType : unsigned int {
    ST_NONE = 0,
    ST_Video = 1,
    ST_Image = 2,
    ST_Freeze = 3,
    ST_Split = 4,
    ST_TitleLock = 5,
    ST_PIP = 6,
    ST_VideoControl = 7,
    ST_Projection = 8,
    ST_VideoPlay = 9,
    ST_Switch = 10,
    ST_Ready = 11,
};

enum PropertyType : int {
    PT_NONE = 0,
    PT_OpticalZoom = 1,
    PT_DigitalZoom = 2,
    PT_Negative = 3,
    PT_Mirror = 4,
    PT_Monochrome = 5,
    PT_ImageRotation = 6,
    PT_ImageChanged = 7,
    PT_ImageFileName = 8,
    PT_Waiting = 9,
    PT_TargetStateProperty = 10,
    PT_CurApplicationProtol = 11,
    PT_CurMainControlID = 12,
    PT_ImageData = 13,
    PT_PenWidth = 14,
    PT_PenColor = 15,
    PT_MouseOperate = 16,
    PT_PlayOrPauze = 17,
    PT_Over = 18,
    PT_PlayProgress = 19,
    PT_Volume = 20,
    PT_FilmLength = 21,
};

// Number of states (ST_NONE..ST_Ready) and of properties (PT_NONE..PT_FilmLength).
constexpr unsigned int StateTypeCount = 12;
constexpr int PropertyTypeCount = 22;

// Names for log lines; out-of-range numbers give "unknown".
ORVEXCOMMON_EXPORT const char* stateTypeName(unsigned int state);
ORVEXCOMMON_EXPORT const char* propertyTypeName(int property);

class ORVEXCOMMON_EXPORT DeviceStateBase {
public:
    explicit DeviceStateBase(StateType type = ST_NONE);
    DeviceStateBase(const DeviceStateBase& o);
    virtual ~DeviceStateBase();

    virtual void InitProperty(PropertyType property);
    virtual void InitAllProperties();
    // Run on the state that stops being current / becomes current.
    virtual void StateChangedOut(StateType newState);
    virtual void StateChangeIn(StateType oldState);

    operator StateType() const { return m_type; }
    StateType getStateType() const { return m_type; }
    void setStateType(StateType type) { m_type = type; }
    void setStateType(int type) { m_type = StateType(type); }
    // Changes the type and, when it differs, starts the properties afresh.
    DeviceStateBase& operator=(const StateType& type);
    bool operator!=(const StateType& type) const { return m_type != type; }

    DeviceStateBase& operator=(const DeviceStateBase& o);
    bool operator==(const DeviceStateBase& o) const;

    static bool IsNoneProperty(PropertyType p) { return p == PT_NONE; }
    static bool IsNoneProperty(int p) { return p == PT_NONE; }
    static bool IsUnknownProperty(PropertyType p) { return IsUnknownProperty(int(p)); }
    static bool IsUnknownProperty(int p) { return p < 0 || p >= PropertyTypeCount; }
    static bool IsSupportProperty(PropertyType p) { return IsSupportProperty(int(p)); }
    static bool IsSupportProperty(int p) { return !IsNoneProperty(p) && !IsUnknownProperty(p); }
    static PropertyType GetSupportProperty(PropertyType p) { return IsSupportProperty(p) ? p : PT_NONE; }
    static int GetSupportProperty(int p) { return IsSupportProperty(p) ? p : int(PT_NONE); }

    // An unsupported index addresses the PT_NONE slot.
    ObjectValue& operator[](PropertyType p) { return m_properties[GetSupportProperty(p)]; }
    ObjectValue& operator[](int p) { return m_properties[GetSupportProperty(p)]; }
    const ObjectValue& operator[](PropertyType p) const { return m_properties[GetSupportProperty(p)]; }
    const ObjectValue& operator[](int p) const { return m_properties[GetSupportProperty(p)]; }
    // Property p itself (PT_NONE included); an index outside the table gives the PT_NONE slot.
    ObjectValue& GetProperty(PropertyType p) { return m_properties[slot(p)]; }
    ObjectValue& GetProperty(int p) { return m_properties[slot(p)]; }
    const ObjectValue& GetProperty(PropertyType p) const { return m_properties[slot(p)]; }
    const ObjectValue& GetProperty(int p) const { return m_properties[slot(p)]; }

    bool IsValidProperty(int p) const { return IsSupportProperty(p) && m_valid[p]; }
    void SetValidProperty(int p, bool valid)
    {
        if (IsSupportProperty(p))
            m_valid[p] = valid;
    }

protected:
    static int slot(int p) { return IsUnknownProperty(p) ? int(PT_NONE) : p; }

    StateType m_type;
    ObjectValue m_properties[PropertyTypeCount];
    bool m_valid[PropertyTypeCount] = {};
};

class ClientDeviceStateManager;

// Observer of the model; the model already holds the new state or value when it calls.
class ORVEXCOMMON_EXPORT ClientDeviceStateDelegate {
public:
    virtual void DeviceStateChanged(ClientDeviceStateManager* manager, StateType oldState);
    virtual void DevicePropertyChanged(ClientDeviceStateManager* manager, StateType state, PropertyType property,
                                       const ObjectValue& oldValue);
    virtual void DeviceStateSynced(ClientDeviceStateManager* manager);
    virtual void DeviceStateNotifyEnabled(ClientDeviceStateManager* manager);
    virtual void DeviceStateNotSynced(ClientDeviceStateManager* manager);

protected:
    // Not owned by the model and never deleted through this interface.
    ~ClientDeviceStateDelegate() = default;
};

class ORVEXCOMMON_EXPORT ClientDeviceStateManager {
public:
    static constexpr int MaxDelegates = 5;

    ClientDeviceStateManager();
    ClientDeviceStateManager(const ClientDeviceStateManager&) = delete;
    ClientDeviceStateManager& operator=(const ClientDeviceStateManager&) = delete;
    virtual ~ClientDeviceStateManager();

    virtual void InitAllState();
    virtual DeviceStateBase* InitState(StateType state);

    // The process-wide model.
    static ClientDeviceStateManager* GetInstance();
    static ClientDeviceStateManager& GetInstanceRef();
    static void FreeInstance();

    void resetAllState(bool notify);
    void SetState(StateType state, bool notify);
    void SetProperty(StateType state, PropertyType property, const ObjectValue& value, bool notify);
    void SetProperty(PropertyType property, const ObjectValue& value, bool notify);

    StateType CurrentStateType() const;
    // ST_NONE addresses the current state. Without a current state, or for a number
    // above ST_Ready, a detached scratch object of type ST_NONE is returned.
    DeviceStateBase& operator[](StateType state);
    DeviceStateBase& operator[](int state);

    bool AddDelegate(ClientDeviceStateDelegate* delegate);
    bool RemoveDelegate(ClientDeviceStateDelegate* delegate);

    unsigned int clientTimeStamp() const { return m_clientTimeStamp; }
    unsigned int deviceTimeStamp() const { return m_deviceTimeStamp; }
    void setTimeStamp(unsigned int stamp);
    void resetTimeStamp();
    void addTimeStamp(unsigned int n);
    bool didTimeStampSynced() const;
    bool doSyncTimeStamp(const unsigned int& deviceStamp, bool notify, bool reset);
    // Applies one state-synchronisation message (the body of a PduType::ClientStateSync frame).
    bool doSyncFromStream(QDataStream& stream);

protected:
    void notifyStateChanged(StateType oldState);
    void notifyPropertyChanged(StateType state, PropertyType property, const ObjectValue& oldValue);
    void notifySynced();
    void notifyNotifyEnabled();
    void notifyNotSynced();

private:
    DeviceStateBase* stateSlot(unsigned int state) const;

    ClientDeviceStateDelegate* m_delegates[MaxDelegates] = {};
    // Index 0 is the current state; 1..11 own the state objects.
    DeviceStateBase* m_states[StateTypeCount] = {};
    DeviceStateBase m_detached;
    unsigned int m_clientTimeStamp = 0;
    unsigned int m_deviceTimeStamp = 0;
};

extern ORVEXCOMMON_EXPORT ClientDeviceStateManager* mpDeviceStateManager;
