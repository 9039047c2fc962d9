#pragma once
// The images stored on the camera: JPEG files preloaded from a folder, and
// the pictures the camera captured. Every image keeps its bytes and a small
// thumbnail, which the listing of stored images sends.
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

class CamImageStore {
public:
    static constexpr int MaxImages = 1000;
    static constexpr qint64 MaxFileSize = 16 * 1024 * 1024;
    // What preloaded files, and separately captured pictures, may take together.
    static constexpr qint64 MaxLoadedBytes = 256 * 1024 * 1024;
    static constexpr qint64 MaxCapturedBytes = 64 * 1024 * 1024;
    static constexpr int ThumbnailWidth = 240, ThumbnailHeight = 180;

    struct Image {
        QString name;
        QByteArray jpeg;
        QByteArray thumbnail; // a JPEG of at most ThumbnailWidth x ThumbnailHeight
        bool captured = false;
    };

    // Reads the .jpg/.jpeg files of dir. Only regular files whose real path
    // lies inside dir are taken: a link that leads out of it, a device or a
    // file that is no JPEG is skipped and named in skipped.
    bool Load(const QString& dir, QString& error, QStringList& skipped);
    // Keeps a captured picture under a new name, dropping the oldest captures
    // when the store is full; returns the name.
    QString Capture(const QByteArray& jpeg, const QImage& picture);

    int Count() const { return m_images.size(); }
    const Image& At(int i) const { return m_images.at(i); }
    const Image* Find(const QString& name) const;

    static QByteArray Thumbnail(const QImage& image, const QByteArray& jpeg);

private:
    QList<Image> m_images;
    int m_captures = 0;
    qint64 m_capturedBytes = 0;
};
