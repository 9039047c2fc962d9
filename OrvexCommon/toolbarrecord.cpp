#include "toolbarrecord.h"

#include "mainwindow.h"

#include <QCloseEvent>
#include <QDebug>
#include <QMessageBox>

CToolbarRecord::CToolbarRecord(MainWindow* window, const QString& title, QWidget* parent)
    : QToolBar(title, parent)
    , m_window(window)
{
    qDebug() << "CToolbarRecord::CToolbarRecord, create. parent=" << parent;
    // A tool window of its own: the minimise and maximise buttons of a plain
    // window flipped, and always above the main window.
    Qt::WindowFlags flags = windowFlags();
    flags ^= Qt::WindowMinimizeButtonHint;
    flags ^= Qt::WindowMaximizeButtonHint;
    flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);
    setFloatable(true);
}

CToolbarRecord::~CToolbarRecord()
{
    qDebug() << "CToolbarRecord::~CToolbarRecord, delete.";
}

void CToolbarRecord::closeEvent(QCloseEvent* event)
{
    if (m_window && m_window->IsRecording()) {
        const QMessageBox::StandardButton answer = QMessageBox::information(this, tr("Exit DedOruzav Recording"),
            tr("Are you sure stop document camera recording?"), QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::No) {
            event->ignore();
            return;
        }
    }
    if (m_window)
        m_window->StoppRecord();
    event->accept();
}
