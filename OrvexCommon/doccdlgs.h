#pragma once
// The application's preferences record and three small windows: the
// preferences dialog, the gallery of captured images and the about box.
#include "orvexcommon_export.h"
#include "ui_dlgAbout.h"
#include "ui_dlgimages.h"
#include "ui_dlgsetting.h"

#include <QDialog>
#include <QImage>
#include <QString>
#include <QStringList>

class QListWidgetItem;

// The application preferences; a plain record copied by value. The main
// window stores it in the settings group "dedOruzav" and sets its defaults.
class CDedOruzavSetting {
public:
    CDedOruzavSetting() = default;
    CDedOruzavSetting(const CDedOruzavSetting&) = default;
    CDedOruzavSetting& operator=(const CDedOruzavSetting&) = default;

    bool log2File = false;
    QString videoPath;
    QString imagePath;
    bool captureLocal = false;
    bool anntationLocal = false;
    bool quickCapture = false;
    int quickCaptureInterval = 0;
    QString deviceAudioInput;
    bool highDefinition = false;
};

// Edits a copy of the preferences; the caller takes the copy (GetSetting)
// when exec() returns Accepted, and its own record is untouched otherwise.
class ORVEXCOMMON_EXPORT CDlgSetting : public QDialog, public Ui_dlgSetting {
    Q_OBJECT
public:
    CDlgSetting(QWidget* parent, CDedOruzavSetting& setting);
    ~CDlgSetting() override;

    const CDedOruzavSetting& GetSetting() const { return *m_setting; }

    // The audio inputs as the dialog lists them: without "default", the
    // configured one first, the others in the order given.
    static QStringList AudioInputOrder(const QStringList& available, const QString& configured);

private slots:
    void onVideoPath();
    void onImagePath();
    void onVideoPathOK();
    void onImagePathOK();
    void onAnnotationLocal(int);
    void onCaptureLocal(int);
    void onQuickCapture(int);
    void onAudioInputChanged(int index);
    void onCaptureIntervalOK();

private:
    void choosePath(QLineEdit* edit, QString& path);
    void takePath(QLineEdit* edit, QString& path);

    CDedOruzavSetting* m_setting = nullptr;
};

// The gallery of captured images, titled "Repository": one item per image
// with its thumbnail, its name as text and its file name as item data.
class ORVEXCOMMON_EXPORT CDlgImages : public QDialog, public Ui_dlgimages {
    Q_OBJECT
public:
    explicit CDlgImages(QWidget* parent);
    ~CDlgImages() override;

    // Adds an item unless one with exactly this name is listed already.
    void UpdateItem(const QString& name, const QString& fileName, const QImage& image);
    void CleanItems();

signals:
    void showaImage(QString fileName);

private slots:
    void onHideDialog();
    void onConfimItem();
    void onSelectItem(QListWidgetItem* item);
};

// Product, version, the libraries used and where help is found.
class ORVEXCOMMON_EXPORT CDlgAbout : public QDialog, public Ui_dlgAbout {
    Q_OBJECT
public:
    explicit CDlgAbout(QWidget* parent);
    ~CDlgAbout() override;
};
