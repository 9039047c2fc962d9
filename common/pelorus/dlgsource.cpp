#include "dlgsource.h"

#include "ui_dlgsource.h"

#include <QDebug>

namespace {

const int StaleAfterMs = 11000;
const char* const FreeIcon = ":/items/device_free";
const char* const BusyIcon = ":/items/device_busy";

// The button texts share the form's translation context.
QString translated(const char* text)
{
    return QCoreApplication::translate("dlgsource", text);
}

QIcon iconFor(int state)
{
    return QIcon(QString::fromLatin1(state < 1 ? FreeIcon : BusyIcon));
}

SourceListItem* sourceItem(QListWidgetItem* item)
{
    return static_cast<SourceListItem*>(item);
}

} // namespace

SourceListItem::SourceListItem(const QString& text, QListWidget* parent, int type)
    : QListWidgetItem(text, parent, type)
{
}

SourceListItem::~SourceListItem() = default;

void SourceListItem::init(int state)
{
    m_state = state;
    setIcon(iconFor(state));
}

CDlgSource::CDlgSource(QWidget* parent)
    : QDialog(parent)
    , m_ui(new Ui_dlgsource)
    , m_clock(&QDateTime::currentDateTime)
{
    qDebug() << "CDlgSource::CDlgSource, create. parent=" << parent;
    m_ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setFixedSize(size());

    QListWidget* list = m_ui->lstSources;
    list->setViewMode(QListView::IconMode);
    list->setMovement(QListView::Static);
    list->setIconSize(QSize(64, 64));
    list->setSpacing(10);

    QRect connectRect = m_ui->btnConnect->geometry();
    connectRect.adjust(-20, 0, 0, 0);
    m_ui->btnConnect->setGeometry(connectRect);

    connect(list, &QListWidget::itemClicked, this, &CDlgSource::onSourceSelectd);
    connect(list, &QListWidget::itemDoubleClicked, this, &CDlgSource::onSourceConnect);
    connect(m_ui->btnConnect, &QPushButton::clicked, this, &CDlgSource::onCSSourceConnect);
    connect(m_ui->btnClose, &QPushButton::clicked, this, &CDlgSource::onHideDialog);
    connect(m_ui->btnSearchDevices, &QPushButton::clicked, this, &CDlgSource::onSearchDevices);
}

CDlgSource::~CDlgSource()
{
    qDebug() << "CDlgSource::~CDlgSource, delete.";
    delete m_ui;
}

void CDlgSource::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

void CDlgSource::UpdateSource(const QString& key, const QString& name, const QString& address, int state)
{
    Q_UNUSED(key)
    QListWidget* list = m_ui->lstSources;
    list->setUpdatesEnabled(false);

    const QList<QListWidgetItem*> found = list->findItems(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found.isEmpty()) {
        auto* item = new SourceListItem(name, list);
        item->setSizeHint(QSize(110, 110));
        item->init(state);
        item->setData(Qt::DisplayRole, name);
        item->setData(Qt::ToolTipRole, address);
        // Entries without a real address are kept for a day unless refreshed.
        const QDateTime now = m_clock();
        item->setData(Qt::UserRole, address.startsWith(QLatin1String("0.0.0.0")) ? now.addDays(1) : now);
        qDebug() << "CDlgSource::UpdateSource, aaddress=" << address;
    } else {
        SourceListItem* item = sourceItem(found.first());
        item->init(state);
        item->setData(Qt::UserRole, m_clock());
    }

    list->setUpdatesEnabled(true);
    list->update();
    UpdateUI();
}

void CDlgSource::ClearSources()
{
    QListWidget* list = m_ui->lstSources;
    list->setUpdatesEnabled(false);
    QListWidgetItem* current = list->currentItem();
    const QDateTime now = m_clock();
    for (int i = 0; i < list->count();) {
        if (list->item(i)->data(Qt::UserRole).toDateTime().msecsTo(now) > StaleAfterMs)
            delete list->takeItem(i);
        else
            ++i;
    }
    list->setUpdatesEnabled(true);
    list->update();
    // Compares pointers only; a removed current entry is not dereferenced.
    if (list->currentItem() != current)
        UpdateUI();
}

void CDlgSource::SetManualIp(const QString&) {}

void CDlgSource::SearchFinish()
{
    m_ui->btnSearchDevices->setEnabled(true);
}

bool CDlgSource::IsConnectedIp(const QString& ip) const
{
    const QListWidget* list = m_ui->lstSources;
    for (int i = 0; i < list->count(); ++i) {
        SourceListItem* item = sourceItem(list->item(i));
        if (item->state() != 0 && GetIp(item->toolTip()) == ip)
            return true;
    }
    return false;
}

QString CDlgSource::GetIp(const QString& address)
{
    const int colon = address.indexOf(QLatin1Char(':'));
    return colon < 0 ? QString() : address.left(colon);
}

void CDlgSource::UpdateUI(bool)
{
    m_updating = true;
    QListWidget* list = m_ui->lstSources;
    if (!list->currentItem() && list->count() > 0) {
        QListWidgetItem* choice = list->item(0);
        for (int i = 0; i < list->count(); ++i) {
            if (sourceItem(list->item(i))->state() != 0) {
                choice = list->item(i);
                break;
            }
        }
        list->setCurrentItem(choice);
    }
    if (SourceListItem* current = sourceItem(list->currentItem())) {
        m_ui->btnConnect->setText(translated(current->state() != 0 ? "&Disconnect" : "C&onnect"));
        m_ui->btnConnect->setEnabled(true);
    } else {
        m_ui->btnConnect->setText(translated("C&onnect"));
        m_ui->btnConnect->setEnabled(false);
    }
    list->setFocus();
    m_updating = false;
}

void CDlgSource::sourceConnect(const QString& address)
{
    if (address.isEmpty())
        return;
    emit connectsource(address);
    onHideDialog();
}

void CDlgSource::onHideDialog()
{
    hide();
    emit hidedialog();
}

void CDlgSource::onSourceConnect(QListWidgetItem* pItem)
{
    if (!pItem)
        return;
    if (sourceItem(pItem)->state() == 0) {
        sourceConnect(pItem->toolTip());
    } else {
        emit closeconnectsource();
        onHideDialog();
    }
}

void CDlgSource::onSourceSelectd(QListWidgetItem*)
{
    UpdateUI();
}

void CDlgSource::onCSSourceConnect()
{
    onSourceConnect(m_ui->lstSources->currentItem());
}

void CDlgSource::onInputOrSelect(int)
{
    if (!m_updating)
        UpdateUI();
}

void CDlgSource::onTextChanged(const QString&)
{
    if (!m_updating)
        UpdateUI();
}

void CDlgSource::onSearchDevices()
{
    m_ui->btnSearchDevices->setEnabled(false);
    emit sendsearchdevices();
}
