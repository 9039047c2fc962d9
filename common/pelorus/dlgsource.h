#pragma once
// The dialog in which the user picks the camera to connect to. It only shows
// what the discovery service reports and emits the user's choices; it never
// searches or connects by itself.
#include "pelorus_export.h"
#include "whoservice.h"

#include <QDateTime>
#include <QDialog>
#include <QListWidgetItem>
#include <functional>

class Ui_dlgsource;

// One camera in the list: name as text, address as tool tip, the time it was
// last reported under Qt::UserRole, and its connection state.
class PELORUS_EXPORT SourceListItem : public QListWidgetItem {
public:
    SourceListItem(const QString& text, QListWidget* parent = nullptr, int type = Type);
    ~SourceListItem() override;

    // state: 0 free, above 0 busy or connected.
    void init(int state);
    int state() const { return m_state; }

private:
    int m_state = 0;
};

class PELORUS_EXPORT CDlgSource : public QDialog, public IWhoServiceSink {
    Q_OBJECT
public:
    explicit CDlgSource(QWidget* parent = nullptr);
    ~CDlgSource() override;

    // IWhoServiceSink
    void ClearSources() override;
    void UpdateSource(const QString& key, const QString& name, const QString& address, int state) override;
    virtual void SetManualIp(const QString&);
    void SearchFinish() override;

    // True when an entry of address ip is busy or connected.
    bool IsConnectedIp(const QString& ip) const;
    // The host part of "host:port"; empty when there is no colon.
    static QString GetIp(const QString& address);

    // Where the entries' time stamps come from; the wall clock unless replaced.
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock);

signals:
    void hidedialog();
    bool connectsource(const QString& dcaddress);
    bool closeconnectsource();
    void sendsearchdevices();

public slots:
    void onHideDialog();
    void onSourceConnect(QListWidgetItem* pItem);
    void onSourceSelectd(QListWidgetItem* pItem);
    void onCSSourceConnect();
    void onInputOrSelect(int);
    void onTextChanged(const QString& strText);
    void onSearchDevices();

    // Picks a current entry when there is none and sets the connect button to
    // match it. The flag carries no meaning; the refresh is always complete.
    void UpdateUI(bool = true);
    // Asks to connect to address (when not empty) and hides the dialog.
    void sourceConnect(const QString& address);

private:
    Ui_dlgsource* m_ui;
    bool m_updating = false;
    Clock m_clock;
};
