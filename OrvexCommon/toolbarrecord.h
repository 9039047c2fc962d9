#pragma once
// The floating recording toolbar: stays on top of the other windows, and
// asks before closing it stops a running recording.
#include "orvexcommon_export.h"

#include <QToolBar>

class MainWindow;
class QCloseEvent;

class ORVEXCOMMON_EXPORT CToolbarRecord : public QToolBar {
    Q_OBJECT
public:
    CToolbarRecord(MainWindow* window, const QString& title, QWidget* parent);
    ~CToolbarRecord() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    MainWindow* m_window;
};
