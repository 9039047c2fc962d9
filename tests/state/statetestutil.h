#pragma once
// A delegate that writes every callback, with what the model holds at that moment, into a shared list.
#include "DeviceStateManager.h"

#include <QImage>
#include <QString>
#include <QStringList>

namespace statetest {

inline QString text(const ObjectValue& v)
{
    if (v.isNull())
        return QStringLiteral("null");
    if (v.isType<int>())
        return QStringLiteral("int:%1").arg(v.data<int>());
    if (v.isType<unsigned int>())
        return QStringLiteral("uint:%1").arg(v.data<unsigned int>());
    if (v.isType<double>())
        return QStringLiteral("double:%1").arg(v.data<double>());
    if (v.isType<QString>())
        return QStringLiteral("QString:%1").arg(v.data<QString>());
    if (v.isType<QImage>())
        return QStringLiteral("QImage");
    return QStringLiteral("?");
}

class Recorder : public ClientDeviceStateDelegate {
public:
    Recorder(const QString& name, QStringList* log)
        : m_name(name)
        , m_log(log)
    {
    }

    void DeviceStateChanged(ClientDeviceStateManager* m, StateType oldState) override
    {
        add(QStringLiteral("Changed old=%1 cur=%2").arg(stateTypeName(oldState), stateTypeName(m->CurrentStateType())));
    }
    void DevicePropertyChanged(ClientDeviceStateManager* m, StateType state, PropertyType property,
                               const ObjectValue& oldValue) override
    {
        add(QStringLiteral("Property %1 %2 old=%3 new=%4")
                .arg(stateTypeName(state), propertyTypeName(property), text(oldValue), text((*m)[state][property])));
    }
    void DeviceStateSynced(ClientDeviceStateManager*) override { add(QStringLiteral("Synced")); }
    void DeviceStateNotifyEnabled(ClientDeviceStateManager*) override { add(QStringLiteral("NotifyEnabled")); }
    void DeviceStateNotSynced(ClientDeviceStateManager*) override { add(QStringLiteral("NotSynced")); }

private:
    void add(const QString& event) { m_log->append(m_name.isEmpty() ? event : m_name + QLatin1Char(':') + event); }

    QString m_name;
    QStringList* m_log;
};

} // namespace statetest
