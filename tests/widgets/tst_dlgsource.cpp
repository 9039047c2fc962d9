// CDlgSource: entries, expiry, button rules and the signals. The dialog is
// fed through its sink interface only; nothing here searches the network.
#include "dlgsource.h"
#include "testsupport.h"

#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>

namespace {

// The dialog on a clock the test moves by hand.
struct Fixture {
    QDateTime now = QDateTime(QDate(2024, 3, 1), QTime(12, 0));
    CDlgSource dlg;
    QListWidget* list = dlg.findChild<QListWidget*>("lstSources");
    QPushButton* connect = dlg.findChild<QPushButton*>("btnConnect");
    QPushButton* sweep = dlg.findChild<QPushButton*>("btnSearchDevices");

    Fixture()
    {
        dlg.setClock([this] { return now; });
    }
    SourceListItem* item(int row) const { return static_cast<SourceListItem*>(list->item(row)); }
    void advanceMs(qint64 ms) { now = now.addMSecs(ms); }
};

QImage iconImage(const QIcon& icon)
{
    return icon.pixmap(QSize(64, 64)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The next widget that Tab reaches from w.
QWidget* nextTabStop(QWidget* w)
{
    do
        w = w->nextInFocusChain();
    while (!(w->focusPolicy() & Qt::TabFocus));
    return w;
}

// What a widget receives from a user's double click; QTest::mouseDClick
// alone sends only the second half.
void doubleClick(QWidget* widget, QPoint pos)
{
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, pos);
    QTest::mouseDClick(widget, Qt::LeftButton, Qt::NoModifier, pos);
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, pos);
}

bool hasIcon(QListWidgetItem* item, const char* resource)
{
    return iconImage(item->icon()) == iconImage(QIcon(resource));
}

} // namespace

class TestSourceDialog : public QObject {
    Q_OBJECT
private slots:
    void form();
    void sameNameSharesEntry();
    void stateSetsIconAndButton_data();
    void stateSetsIconAndButton();
    void expiry_data();
    void expiry();
    void currentEntryChoice_data();
    void currentEntryChoice();
    void removingCurrentEntryRefreshesButton();
    void doubleClickFreeCameraConnects();
    void connectButtonActsOnCurrentEntry_data();
    void connectButtonActsOnCurrentEntry();
    void emptyAddressIsNotOffered();
    void closeButtonHides();
    void sweepButtonWaitsForSearchFinish();
    void addresses_data();
    void addresses();
};

void TestSourceDialog::form()
{
    Fixture f;
    CDlgSource& dlg = f.dlg;
    QCOMPARE(dlg.objectName(), QString("dlgsource"));
    QCOMPARE(dlg.windowTitle(), QString("Connect Device"));
    QCOMPARE(dlg.size(), QSize(600, 400));
    QCOMPARE(dlg.minimumSize(), QSize(600, 400));
    QCOMPARE(dlg.maximumSize(), QSize(600, 400));
    QVERIFY(!(dlg.windowFlags() & Qt::WindowContextHelpButtonHint));

    QCOMPARE(f.list->geometry(), QRect(9, 9, 581, 331));
    QCOMPARE(f.list->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(f.list->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(f.list->viewMode(), QListView::IconMode);
    QCOMPARE(f.list->movement(), QListView::Static);
    QCOMPARE(f.list->iconSize(), QSize(64, 64));
    QCOMPARE(f.list->spacing(), 10);

    auto* group = dlg.findChild<QGroupBox*>("groupBox");
    QVERIFY(group);
    QCOMPARE(group->geometry(), QRect(10, 350, 581, 41));
    QCOMPARE(group->title(), QString());
    QCOMPARE(group->locale(), QLocale(QLocale::English, QLocale::UnitedStates));

    const struct {
        const char* name;
        QRect geometry;
        const char* text;
    } buttons[] = {
        {"btnConnect", {400, 10, 95, 23}, "C&onnect"},
        {"btnClose", {500, 10, 75, 23}, "&Close"},
        {"btnSearchDevices", {10, 10, 121, 23}, "&Search Devices"},
    };
    for (const auto& b : buttons) {
        auto* button = dlg.findChild<QPushButton*>(b.name);
        QVERIFY2(button, b.name);
        QCOMPARE(button->parentWidget(), group);
        QCOMPARE(button->geometry(), b.geometry);
        QCOMPARE(button->text(), QString(b.text));
    }
    QCOMPARE(nextTabStop(f.list), static_cast<QWidget*>(f.connect));
    QCOMPARE(nextTabStop(f.connect), dlg.findChild<QWidget*>("btnClose"));
}

void TestSourceDialog::sameNameSharesEntry()
{
    Fixture f;
    f.dlg.UpdateSource("k1", "Desk", "198.18.1.5:2004", 0);
    f.advanceMs(3000);
    f.dlg.UpdateSource("k2", "Desk", "198.18.1.6:2004", 2);
    QCOMPARE(f.list->count(), 1);
    SourceListItem* entry = f.item(0);
    QCOMPARE(entry->text(), QString("Desk"));
    QCOMPARE(entry->toolTip(), QString("198.18.1.5:2004"));
    QCOMPARE(entry->state(), 2);
    QVERIFY(hasIcon(entry, ":/items/device_busy"));
    QCOMPARE(entry->data(Qt::UserRole).toDateTime(), f.now);
    QCOMPARE(entry->sizeHint(), QSize(110, 110));

    // Names compare exactly, case included.
    f.dlg.UpdateSource("k3", "desk", "198.18.1.7:2004", 0);
    QCOMPARE(f.list->count(), 2);
}

void TestSourceDialog::stateSetsIconAndButton_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("button");
    QTest::newRow("free") << 0 << ":/items/device_free"
                          << "C&onnect";
    QTest::newRow("busy") << 2 << ":/items/device_busy"
                          << "&Disconnect";
    QTest::newRow("connected once") << 1 << ":/items/device_busy"
                                    << "&Disconnect";
}

void TestSourceDialog::stateSetsIconAndButton()
{
    QFETCH(int, state);
    QFETCH(QString, icon);
    QFETCH(QString, button);
    Fixture f;
    f.dlg.UpdateSource("k0", "Other", "198.18.1.9:2004", state == 0 ? 3 : 0);
    f.dlg.UpdateSource("k1", "Cam", "198.18.1.5:2004", state);
    SourceListItem* entry = f.item(1);
    QVERIFY(hasIcon(entry, icon.toLatin1()));
    f.list->setCurrentItem(entry);
    f.dlg.onSourceSelectd(entry);
    QCOMPARE(f.connect->text(), button);
    QVERIFY(f.connect->isEnabled());

    // A later report of the other state swaps icon and button.
    f.dlg.UpdateSource("k1", "Cam", "198.18.1.5:2004", state == 0 ? 2 : 0);
    QVERIFY(hasIcon(entry, state == 0 ? ":/items/device_busy" : ":/items/device_free"));
    QCOMPARE(f.connect->text(), QString(state == 0 ? "&Disconnect" : "C&onnect"));
}

void TestSourceDialog::expiry_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("refreshed");
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<bool>("survives");
    const qint64 day = 24 * 3600 * 1000LL;
    QTest::newRow("11 s survives") << "198.18.1.5:2004" << false << 11000LL << true;
    QTest::newRow("just past 11 s removed") << "198.18.1.5:2004" << false << 11001LL << false;
    QTest::newRow("12 s removed") << "198.18.1.5:2004" << false << 12000LL << false;
    QTest::newRow("refreshed entry counts from the refresh") << "198.18.1.5:2004" << true << 11000LL << true;
    QTest::newRow("0.0.0.0 survives 23 h") << "0.0.0.0:2004" << false << 23 * 3600 * 1000LL << true;
    QTest::newRow("0.0.0.0 survives a day and 11 s") << "0.0.0.0:2004" << false << day + 11000 << true;
    QTest::newRow("0.0.0.0 removed a day and 12 s on") << "0.0.0.0:2004" << false << day + 12000 << false;
    QTest::newRow("refreshed 0.0.0.0 loses its day") << "0.0.0.0:2004" << true << 12000LL << false;
}

void TestSourceDialog::expiry()
{
    QFETCH(QString, address);
    QFETCH(bool, refreshed);
    QFETCH(qint64, ageMs);
    QFETCH(bool, survives);
    Fixture f;
    f.dlg.UpdateSource("k1", "Cam", address, 0);
    f.dlg.UpdateSource("k2", "Fresh", "198.18.1.6:2004", 0);
    if (refreshed) {
        f.advanceMs(5000);
        f.dlg.UpdateSource("k1", "Cam", address, 0);
    }
    f.advanceMs(ageMs);
    f.dlg.UpdateSource("k2", "Fresh", "198.18.1.6:2004", 0);
    f.dlg.ClearSources();
    QCOMPARE(f.list->count(), survives ? 2 : 1);
    QCOMPARE(f.list->findItems("Cam", Qt::MatchExactly).size(), survives ? 1 : 0);
    QCOMPARE(f.list->findItems("Fresh", Qt::MatchExactly).size(), 1);
}

void TestSourceDialog::currentEntryChoice_data()
{
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<int>("expectedRow");
    QTest::newRow("first busy entry") << QList<int> {0, 0, 2, 1} << 2;
    QTest::newRow("all free: first entry") << QList<int> {0, 0, 0} << 0;
    QTest::newRow("busy first") << QList<int> {3, 0} << 0;
}

void TestSourceDialog::currentEntryChoice()
{
    QFETCH(QList<int>, states);
    QFETCH(int, expectedRow);
    Fixture f;
    for (int i = 0; i < states.size(); ++i)
        f.dlg.UpdateSource("k", QString("Cam %1").arg(i), QString("198.18.1.%1:2004").arg(i + 1), states[i]);
    f.list->setCurrentItem(nullptr);
    QVERIFY(!f.list->currentItem());
    f.dlg.UpdateUI();
    QCOMPARE(f.list->currentRow(), expectedRow);
    QCOMPARE(f.connect->text(), QString(states[expectedRow] ? "&Disconnect" : "C&onnect"));
}

void TestSourceDialog::removingCurrentEntryRefreshesButton()
{
    // The list moves the current entry on by itself when it is removed; the
    // button follows whichever entry that is.
    Fixture f;
    f.dlg.UpdateSource("k", "Old", "198.18.1.1:2004", 0);
    QCOMPARE(f.list->currentRow(), 0);
    QCOMPARE(f.connect->text(), QString("C&onnect"));
    f.advanceMs(6000);
    f.dlg.UpdateSource("k", "Busy", "198.18.1.3:2004", 1);
    f.advanceMs(6000);
    f.dlg.ClearSources();
    QCOMPARE(f.list->count(), 1);
    QCOMPARE(f.list->currentItem()->text(), QString("Busy"));
    QCOMPARE(f.connect->text(), QString("&Disconnect"));

    f.advanceMs(12000);
    f.dlg.ClearSources();
    QCOMPARE(f.list->count(), 0);
    QVERIFY(!f.connect->isEnabled());
    QCOMPARE(f.connect->text(), QString("C&onnect"));
}

void TestSourceDialog::doubleClickFreeCameraConnects()
{
    Fixture f;
    f.dlg.UpdateSource("k1", "Busy", "198.18.1.4:2004", 1);
    f.dlg.UpdateSource("k2", "Free", "198.18.1.5:2004", 0);
    QSignalSpy connects(&f.dlg, &CDlgSource::connectsource);
    QSignalSpy disconnects(&f.dlg, &CDlgSource::closeconnectsource);
    QSignalSpy hides(&f.dlg, &CDlgSource::hidedialog);
    f.dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.dlg));

    const QRect cell = f.list->visualItemRect(f.item(1));
    QVERIFY(!cell.isEmpty());
    doubleClick(f.list->viewport(), cell.center());
    QCOMPARE(connects.count(), 1);
    QCOMPARE(connects.first().first().toString(), QString("198.18.1.5:2004"));
    QCOMPARE(disconnects.count(), 0);
    QVERIFY(!f.dlg.isVisible());
    QCOMPARE(hides.count(), 1);

    // A busy camera asks to disconnect instead.
    f.dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.dlg));
    doubleClick(f.list->viewport(), f.list->visualItemRect(f.item(0)).center());
    QCOMPARE(connects.count(), 1);
    QCOMPARE(disconnects.count(), 1);
    QVERIFY(!f.dlg.isVisible());
    QCOMPARE(hides.count(), 2);
}

void TestSourceDialog::connectButtonActsOnCurrentEntry_data()
{
    QTest::addColumn<int>("state");
    QTest::newRow("free camera") << 0;
    QTest::newRow("busy camera") << 2;
}

void TestSourceDialog::connectButtonActsOnCurrentEntry()
{
    QFETCH(int, state);
    Fixture f;
    f.dlg.UpdateSource("k1", "Cam", "198.18.1.5:2004", state);
    QSignalSpy connects(&f.dlg, &CDlgSource::connectsource);
    QSignalSpy disconnects(&f.dlg, &CDlgSource::closeconnectsource);
    f.dlg.show();
    QTest::mouseClick(f.connect, Qt::LeftButton);
    QCOMPARE(connects.count(), state == 0 ? 1 : 0);
    QCOMPARE(disconnects.count(), state == 0 ? 0 : 1);
    if (state == 0)
        QCOMPARE(connects.first().first().toString(), QString("198.18.1.5:2004"));
    QVERIFY(!f.dlg.isVisible());
}

void TestSourceDialog::emptyAddressIsNotOffered()
{
    Fixture f;
    f.dlg.UpdateSource("k1", "Cam", "", 0);
    QSignalSpy connects(&f.dlg, &CDlgSource::connectsource);
    QSignalSpy hides(&f.dlg, &CDlgSource::hidedialog);
    f.dlg.show();
    f.dlg.onSourceConnect(f.item(0));
    f.dlg.onSourceConnect(nullptr);
    QCOMPARE(connects.count(), 0);
    QCOMPARE(hides.count(), 0);
    QVERIFY(f.dlg.isVisible());
}

void TestSourceDialog::closeButtonHides()
{
    Fixture f;
    QSignalSpy hides(&f.dlg, &CDlgSource::hidedialog);
    QSignalSpy connects(&f.dlg, &CDlgSource::connectsource);
    f.dlg.show();
    QTest::mouseClick(f.dlg.findChild<QPushButton*>("btnClose"), Qt::LeftButton);
    QVERIFY(!f.dlg.isVisible());
    QCOMPARE(hides.count(), 1);
    QCOMPARE(connects.count(), 0);
}

void TestSourceDialog::sweepButtonWaitsForSearchFinish()
{
    Fixture f;
    QSignalSpy sweeps(&f.dlg, &CDlgSource::sendsearchdevices);
    f.dlg.show();
    QVERIFY(f.sweep->isEnabled());
    QTest::mouseClick(f.sweep, Qt::LeftButton);
    QCOMPARE(sweeps.count(), 1);
    QVERIFY(!f.sweep->isEnabled());

    // Results and clean-ups arriving during the sweep leave it disabled.
    f.dlg.UpdateSource("k1", "Cam", "198.18.1.5:2004", 0);
    f.dlg.ClearSources();
    f.dlg.UpdateUI();
    f.dlg.onSourceSelectd(f.item(0));
    QVERIFY(!f.sweep->isEnabled());

    f.dlg.SearchFinish();
    QVERIFY(f.sweep->isEnabled());
    QCOMPARE(sweeps.count(), 1);
}

void TestSourceDialog::addresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("host");
    QTest::newRow("busy, same host") << "198.18.1.5:2004" << 2 << "198.18.1.5" << true << "198.18.1.5";
    QTest::newRow("free, same host") << "198.18.1.5:2004" << 0 << "198.18.1.5" << false << "198.18.1.5";
    QTest::newRow("busy, other host") << "198.18.1.5:2004" << 2 << "198.18.1.6" << false << "198.18.1.5";
    QTest::newRow("busy, longer host") << "198.18.1.55:2004" << 2 << "198.18.1.5" << false << "198.18.1.55";
    QTest::newRow("no port") << "198.18.1.5" << 2 << "198.18.1.5" << false << "";
}

void TestSourceDialog::addresses()
{
    QFETCH(QString, address);
    QFETCH(int, state);
    QFETCH(QString, ip);
    QFETCH(bool, connected);
    QFETCH(QString, host);
    Fixture f;
    f.dlg.UpdateSource("k", "Cam", address, state);
    QCOMPARE(f.dlg.IsConnectedIp(ip), connected);
    QCOMPARE(CDlgSource::GetIp(address), host);
}

int runSourceDialogTests(int argc, char** argv)
{
    TestSourceDialog t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_dlgsource.moc"
