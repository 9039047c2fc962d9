// Source selection through the camera view: the search it starts broadcasts,
// so this runs only inside the lab network of scripts/netns-run, with
// brevant-cam in a camera namespace of its own.
#include "brevantsettings.h"
#include "camprocess.h"
#include "dlgsource.h"
#include "testsupport.h"
#include "viewfixture.h"

#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>

using namespace viewtest;

namespace {

SourceListItem* entry(QListWidget* list, const QString& name)
{
    const QList<QListWidgetItem*> found = list->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : static_cast<SourceListItem*>(found.first());
}

} // namespace

class TestCameraViewLab : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void selectConnectAndDisconnect();
};

void TestCameraViewLab::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("BREVANT_LAB_ID"))
        QSKIP("needs the lab network: run through scripts/netns-run (CTest does)");
}

void TestCameraViewLab::selectConnectAndDisconnect()
{
    const QString cameraIp = qEnvironmentVariable("BREVANT_LAB_CAMERA_IPS").section(' ', 0, 0);
    const QString address = cameraIp + ":2000";
    camtest::CamProcess camera;
    camera.setLabNamespace("1");
    QVERIFY(camera.startWith(cameraIp, {"--size", "320x240", "--name", "Lab Camera"}));
    QSettings(BrevantSettings::Organisation, BrevantSettings::Application).setValue("dedOruzav/LastConnect", address);

    Fixture fx;
    QVERIFY(!fx.view->findChild<CDlgSource*>());
    fx.view->SelectaSource();
    auto* dialog = fx.view->findChild<CDlgSource*>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->isModal());
    auto* list = dialog->findChild<QListWidget*>("lstSources");
    QVERIFY(list);

    // The search finds the camera; it is free.
    QVERIFY(testsupport::waitFor([&] { return entry(list, "Lab Camera"); }, 15000));
    QCOMPARE(entry(list, "Lab Camera")->toolTip(), address);
    QCOMPARE(entry(list, "Lab Camera")->state(), 0);

    // Choosing it opens it through the camera client and hides the dialog.
    dialog->onSourceConnect(entry(list, "Lab Camera"));
    QVERIFY(!dialog->isVisible());
    QCOMPARE(fx.client->GetStatus(), int(CameraClient::StatusOpening));
    QVERIFY(testsupport::waitFor([&] { return fx.client->IsConnectSource(); }, 10000));
    QVERIFY(fx.client->IsCurrentSource(address));

    // Shown again: the camera in use is marked busy whatever discovery says.
    fx.view->SelectaSource();
    QCOMPARE(fx.view->findChild<CDlgSource*>(), dialog);
    fx.view->UpdateSource(QStringLiteral("k"), QStringLiteral("Lab Camera"), address, 0);
    QCOMPARE(entry(list, "Lab Camera")->state(), 1);
    fx.view->UpdateSource(QStringLiteral("k2"), QStringLiteral("Other"), QStringLiteral("198.18.0.99:2000"), 0);
    QCOMPARE(entry(list, "Other")->state(), 0);

    // The dialog disables its sweep button until the end of the sweep reaches it
    // through the camera client and the view.
    auto* sweep = dialog->findChild<QPushButton*>("btnSearchDevices");
    QVERIFY(sweep);
    QSignalSpy sweepAsked(dialog, &CDlgSource::sendsearchdevices);
    sweep->click();
    QCOMPARE(sweepAsked.count(), 1);
    QVERIFY(testsupport::waitFor([&] { return sweep->isEnabled(); }, 30000));

    // Choosing the busy camera disconnects.
    fx.view->UpdateSource(QStringLiteral("k"), QStringLiteral("Lab Camera"), address, 0);
    dialog->onSourceConnect(entry(list, "Lab Camera"));
    QVERIFY(!dialog->isVisible());
    QCOMPARE(fx.client->GetStatus(), int(CameraClient::StatusClosed));
    QCOMPARE(fx.model().CurrentStateType(), ST_NONE);
    QVERIFY(!fx.view->paintTimer()->isActive());
}

BREVANT_TEST_GUI_MAIN(TestCameraViewLab)
#include "tst_cameraview_lab.moc"
