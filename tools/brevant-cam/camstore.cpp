#include "camstore.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray encodeJpeg(const QImage& image, int quality)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPG", quality))
        return QByteArray();
    return jpeg;
}

// The whole of a regular file, opened without following a link in its last
// part, so that what was checked is what is read.
bool readRegular(const QString& path, QByteArray& bytes, QString& why)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    struct stat st = {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        why = QStringLiteral("not a regular file");
    else if (st.st_size > CamImageStore::MaxFileSize) {
        why = QStringLiteral("larger than %1 MiB").arg(CamImageStore::MaxFileSize >> 20);
        ok = false;
    }
    if (ok) {
        bytes.resize(int(st.st_size));
        qint64 done = 0;
        while (done < st.st_size) {
            const ssize_t n = ::read(fd, bytes.data() + done, size_t(st.st_size - done));
            if (n <= 0)
                break;
            done += n;
        }
        ok = done == st.st_size;
        if (!ok)
            why = QStringLiteral("short read");
    }
    ::close(fd);
    return ok;
}

} // namespace

QByteArray CamImageStore::Thumbnail(const QImage& image, const QByteArray& jpeg)
{
    const QSize box(ThumbnailWidth, ThumbnailHeight);
    const bool small = image.width() <= box.width() && image.height() <= box.height();
    // A small JPEG is its own thumbnail; a small picture is never enlarged.
    if (small && !jpeg.isEmpty())
        return jpeg;
    return encodeJpeg(small ? image : image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation), 80);
}

bool CamImageStore::Load(const QString& dir, QString& error, QStringList& skipped)
{
    m_images.clear();
    const QDir folder(dir);
    const QString root = QFileInfo(dir).canonicalFilePath();
    if (root.isEmpty() || !folder.exists()) {
        error = QStringLiteral("--images: no such folder '%1'").arg(dir);
        return false;
    }
    qint64 loaded = 0;
    const QFileInfoList entries = folder.entryInfoList(
        {"*.jpg", "*.jpeg", "*.JPG", "*.JPEG"}, QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString real = entry.canonicalFilePath();
        if (real.isEmpty() || !real.startsWith(root + QLatin1Char('/'))) {
            skipped << QStringLiteral("%1 (leads out of the folder)").arg(entry.fileName());
            continue;
        }
        if (m_images.size() >= MaxImages) {
            skipped << QStringLiteral("%1 (more than %2 images)").arg(entry.fileName()).arg(MaxImages);
            continue;
        }
        QByteArray bytes;
        QString why;
        if (!readRegular(real, bytes, why)) {
            skipped << QStringLiteral("%1 (%2)").arg(entry.fileName(), why);
            continue;
        }
        if (loaded + bytes.size() > MaxLoadedBytes) {
            skipped << QStringLiteral("%1 (over %2 MiB in all)").arg(entry.fileName()).arg(MaxLoadedBytes >> 20);
            continue;
        }
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer, "JPG");
        const QSize size = reader.size();
        if (!size.isValid()) {
            skipped << QStringLiteral("%1 (not a JPEG image)").arg(entry.fileName());
            continue;
        }
        QByteArray thumbnail;
        if (size.width() <= ThumbnailWidth && size.height() <= ThumbnailHeight) {
            thumbnail = bytes;
        } else {
            reader.setScaledSize(size.scaled(QSize(ThumbnailWidth, ThumbnailHeight), Qt::KeepAspectRatio));
            thumbnail = encodeJpeg(reader.read(), 80);
        }
        if (thumbnail.isEmpty()) {
            skipped << QStringLiteral("%1 (cannot be decoded)").arg(entry.fileName());
            continue;
        }
        loaded += bytes.size();
        m_images.append(Image {entry.fileName(), bytes, thumbnail, false});
    }
    return true;
}

QString CamImageStore::Capture(const QByteArray& jpeg, const QImage& picture)
{
    QString name;
    do
        name = QStringLiteral("CAP_%1.jpg").arg(++m_captures, 4, 10, QLatin1Char('0'));
    while (Find(name));
    m_capturedBytes += jpeg.size();
    m_images.append(Image {name, jpeg, Thumbnail(picture, QByteArray()), true});
    // The oldest captures go first; preloaded files only when the count is full.
    for (int i = 0; i < m_images.size() - 1 && (m_capturedBytes > MaxCapturedBytes || m_images.size() > MaxImages);) {
        if (m_images[i].captured || m_images.size() > MaxImages) {
            if (m_images[i].captured)
                m_capturedBytes -= m_images[i].jpeg.size();
            m_images.removeAt(i);
        } else {
            ++i;
        }
    }
    return name;
}

const CamImageStore::Image* CamImageStore::Find(const QString& name) const
{
    for (const Image& i : m_images) {
        if (i.name == name)
            return &i;
    }
    return nullptr;
}
