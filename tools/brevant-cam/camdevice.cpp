#include "camdevice.h"

#include "campdu.h"
#include "camsession.h"

#include <QBuffer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace {

const char* controlName(unsigned code)
{
    switch (code) {
    case CDocCCommandPdu::BrightnessUp: return "brightness up";
    case CDocCCommandPdu::BrightnessDown: return "brightness down";
    case CDocCCommandPdu::ZoomIn: return "zoom in";
    case CDocCCommandPdu::ZoomOut: return "zoom out";
    case CDocCCommandPdu::StopMoving: return "stop zoom/focus";
    case CDocCCommandPdu::FocusAuto: return "focus auto";
    case CDocCCommandPdu::FocusFar: return "focus far";
    case CDocCCommandPdu::FocusNear: return "focus near";
    case CDocCCommandPdu::Mirror: return "mirror";
    case CDocCCommandPdu::Freeze: return "freeze";
    case CDocCCommandPdu::Negative: return "positive/negative";
    case CDocCCommandPdu::Lamp: return "lamp";
    case CDocCCommandPdu::EraseAll: return "erase annotation";
    case CDocCCommandPdu::PenColorRed: return "pen red";
    case CDocCCommandPdu::PenColorYellow: return "pen yellow";
    case CDocCCommandPdu::PenColorBlue: return "pen blue";
    case CDocCCommandPdu::PenWidth5: return "pen width 5";
    case CDocCCommandPdu::PenWidth10: return "pen width 10";
    case CDocCCommandPdu::PenWidth15: return "pen width 15";
    case CDocCCommandPdu::Pen: return "pen";
    case CDocCCommandPdu::SwitchVideo: return "live video";
    case CDocCCommandPdu::SwitchImage: return "image display";
    case CDocCCommandPdu::Split: return "split";
    case CDocCCommandPdu::CaptureImage: return "capture";
    case CDocCCommandPdu::OpenImages: return "open stored images";
    case CDocCCommandPdu::TitleLock: return "title lock";
    case CDocCCommandPdu::PictureInPicture: return "picture-in-picture";
    case CDocCCommandPdu::Rotate: return "rotate";
    default: return "unknown";
    }
}

// The properties this camera keeps and reports, by state.
bool isReported(unsigned state, int property)
{
    switch (state) {
    case ST_Video:
        return property >= PT_OpticalZoom && property <= PT_ImageRotation;
    case ST_Image:
        return property == PT_ImageRotation || property == PT_ImageChanged || property == PT_PenWidth ||
               property == PT_PenColor;
    default:
        return false;
    }
}

const char* kFilmName = "demo-film.mp4";

} // namespace

CamDevice::CamDevice(const CamOptions& options, QObject* parent) : QObject(parent), m_options(options)
{
    m_values[ST_Image][PT_PenWidth] = 5;
    m_values[ST_Image][PT_PenColor] = 1;
    connect(&m_zoomTimer, &QTimer::timeout, this, &CamDevice::onZoomStep);
    connect(&m_playTimer, &QTimer::timeout, this, &CamDevice::onPlayTick);
}

CamDevice::~CamDevice()
{
    // Sessions are children, but they must go while the list they leave exists.
    const QList<CamSession*> sessions = m_sessions;
    m_sessions.clear();
    qDeleteAll(sessions);
}

bool CamDevice::Open(QString& error)
{
    m_images.clear();
    if (m_options.images.isEmpty())
        return true;
    QDir dir(m_options.images);
    if (!dir.exists()) {
        error = QStringLiteral("--images: no such folder '%1'").arg(m_options.images);
        return false;
    }
    const QFileInfoList files =
        dir.entryInfoList({"*.jpg", "*.jpeg", "*.JPG", "*.JPEG"}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QFileInfo& f : files) {
        if (m_images.size() >= MaxStoredImages)
            break;
        m_images.append(StoredImage{f.fileName(), f.absoluteFilePath(), QByteArray()});
    }
    qInfo().noquote() << QStringLiteral("CamDevice::Open, stored images=%1 from %2").arg(m_images.size()).arg(dir.absolutePath());
    return true;
}

void CamDevice::AddSession(CamSession* session)
{
    m_sessions.append(session);
}

void CamDevice::RemoveSession(CamSession* session)
{
    m_sessions.removeAll(session);
}

int CamDevice::ReportedConnections() const
{
    return m_options.busy >= 0 ? m_options.busy : m_sessions.size();
}

int CamDevice::Value(unsigned state, int property) const
{
    if (state >= StateTypeCount || property < 0 || property >= PropertyTypeCount)
        return 0;
    return m_values[state][property];
}

bool CamDevice::reported(unsigned state, int property) const
{
    return isReported(state, property);
}

CDeviceStateSyncPdu CamDevice::Snapshot() const
{
    CDeviceStateSyncPdu pdu(CClientStateSyncPdu::CommandSnapshot);
    pdu.currentState = m_current;
    for (unsigned s = 1; s < StateTypeCount; ++s) {
        for (int p = 1; p < PropertyTypeCount; ++p) {
            if (reported(s, p))
                pdu.items.append({s, p, m_values[s][p]});
        }
    }
    return pdu;
}

CamChange CamDevice::EverythingChanged() const
{
    CamChange change;
    change.stateChanged = true;
    for (unsigned s = 1; s < StateTypeCount; ++s) {
        for (int p = 1; p < PropertyTypeCount; ++p) {
            if (reported(s, p))
                change.properties.append({s, p});
        }
    }
    return change;
}

CDeviceStateSyncPdu CamDevice::ChangeMessage(const CamChange& change) const
{
    CDeviceStateSyncPdu pdu(CClientStateSyncPdu::CommandChange);
    pdu.currentState = m_current;
    if (change.stateChanged) {
        // A new current state comes with all its values.
        for (int p = 1; p < PropertyTypeCount; ++p) {
            if (reported(m_current, p))
                pdu.currentItems.append({p, m_values[m_current][p]});
        }
    }
    for (const auto& sp : change.properties) {
        const int value = m_values[sp.first][sp.second];
        if (sp.first == unsigned(m_current)) {
            const bool listed = std::any_of(pdu.currentItems.begin(), pdu.currentItems.end(),
                                            [&](const CDeviceStateSyncPdu::CurrentItem& i) {
                                                return i.property == sp.second;
                                            });
            if (!listed)
                pdu.currentItems.append({sp.second, value});
        } else {
            pdu.items.append({sp.first, sp.second, value});
        }
    }
    return pdu;
}

PictureLook CamDevice::Look() const
{
    PictureLook look;
    look.zoom = m_values[ST_Video][PT_OpticalZoom];
    look.brightness = m_brightness;
    look.mirror = m_values[ST_Video][PT_Mirror] != 0;
    look.negative = m_values[ST_Video][PT_Negative] != 0;
    return look;
}

void CamDevice::AdvancePicture()
{
    if (m_current != ST_Freeze)
        ++m_pictureTime;
}

void CamDevice::setValue(unsigned state, int property, int value, CamChange& change)
{
    if (m_values[state][property] == value)
        return;
    m_values[state][property] = value;
    change.properties.append({state, property});
}

void CamDevice::setState(StateType state, CamChange& change)
{
    if (state == m_current)
        return;
    const StateType old = m_current;
    m_current = state;
    change.stateChanged = true;
    // The client drops the image's rotation and flags when it leaves image
    // state; the camera does the same, silently.
    if (old == ST_Image) {
        m_values[ST_Image][PT_ImageRotation] = 0;
        m_values[ST_Image][PT_ImageChanged] = 0;
    }
    if (old == ST_VideoPlay) {
        m_playTimer.stop();
        m_playing = false;
    }
    qInfo().noquote() << QStringLiteral("CamDevice::setState, %1 -> %2").arg(stateTypeName(old), stateTypeName(state));
}

void CamDevice::toggleState(StateType state, CamChange& change)
{
    setState(m_current == state ? ST_Video : state, change);
}

void CamDevice::publish(const CamChange& change)
{
    if (change.isEmpty())
        return;
    const QList<CamSession*> sessions = m_sessions;
    for (CamSession* s : sessions)
        s->SendChange(change);
    if (change.stateChanged && m_current == ST_VideoPlay) {
        // Entering film playback asks each client for its video-play command 1;
        // the film waits, paused at its start, for the client's play.
        m_progress = 0;
        m_playing = false;
        m_playTimer.stop();
        for (CamSession* s : sessions)
            s->SendVideoPlayQuery();
    }
}

void CamDevice::ApplyControl(CamSession* from, unsigned code, unsigned parameter)
{
    qInfo().noquote() << QStringLiteral("CamDevice::ApplyControl, code=%1 (%2) parameter=%3 from %4")
                             .arg(code)
                             .arg(controlName(code))
                             .arg(parameter)
                             .arg(from ? from->Peer() : QStringLiteral("-"));
    CamChange change;
    switch (code) {
    case CDocCCommandPdu::BrightnessUp:
    case CDocCCommandPdu::BrightnessDown:
        m_brightness = std::max(-8, std::min(8, m_brightness + (code == CDocCCommandPdu::BrightnessUp ? 1 : -1)));
        qInfo().noquote() << QStringLiteral("CamDevice::ApplyControl, brightness=%1").arg(m_brightness);
        break;
    case CDocCCommandPdu::ZoomIn:
    case CDocCCommandPdu::ZoomOut:
        m_zoomDirection = code == CDocCCommandPdu::ZoomIn ? 1 : -1;
        onZoomStep();
        if (m_zoomDirection != 0)
            m_zoomTimer.start(ZoomStepMs);
        return;
    case CDocCCommandPdu::StopMoving:
        m_zoomDirection = 0;
        m_zoomTimer.stop();
        break;
    case CDocCCommandPdu::FocusAuto:
    case CDocCCommandPdu::FocusFar:
    case CDocCCommandPdu::FocusNear:
    case CDocCCommandPdu::EraseAll:
    case CDocCCommandPdu::Pen:
        break; // nothing the client's model holds
    case CDocCCommandPdu::Mirror:
        setValue(ST_Video, PT_Mirror, m_values[ST_Video][PT_Mirror] ? 0 : 1, change);
        break;
    case CDocCCommandPdu::Negative:
        setValue(ST_Video, PT_Negative, m_values[ST_Video][PT_Negative] ? 0 : 1, change);
        break;
    case CDocCCommandPdu::Lamp:
        m_lamp = !m_lamp;
        qInfo().noquote() << QStringLiteral("CamDevice::ApplyControl, lamp %1").arg(m_lamp ? "on" : "off");
        break;
    case CDocCCommandPdu::Freeze:
        toggleState(ST_Freeze, change);
        break;
    case CDocCCommandPdu::Split:
        toggleState(ST_Split, change);
        break;
    case CDocCCommandPdu::TitleLock:
        toggleState(ST_TitleLock, change);
        break;
    case CDocCCommandPdu::PictureInPicture:
        toggleState(ST_PIP, change);
        break;
    case CDocCCommandPdu::SwitchVideo:
        setState(ST_Video, change);
        break;
    case CDocCCommandPdu::SwitchImage:
        setState(ST_Image, change);
        break;
    case CDocCCommandPdu::PenColorRed:
    case CDocCCommandPdu::PenColorYellow:
    case CDocCCommandPdu::PenColorBlue:
        setValue(ST_Image, PT_PenColor, int(code - CDocCCommandPdu::PenColorRed + 1), change);
        break;
    case CDocCCommandPdu::PenWidth5:
    case CDocCCommandPdu::PenWidth10:
    case CDocCCommandPdu::PenWidth15:
        setValue(ST_Image, PT_PenWidth, int(code - CDocCCommandPdu::PenWidth5 + 1) * 5, change);
        break;
    case CDocCCommandPdu::Rotate: {
        const unsigned state = m_current == ST_Image ? ST_Image : ST_Video;
        setValue(state, PT_ImageRotation, (m_values[state][PT_ImageRotation] + 90) % 360, change);
        break;
    }
    case CDocCCommandPdu::CaptureImage: {
        const QString name = QStringLiteral("CAP_%1.jpg").arg(++m_captures, 4, 10, QLatin1Char('0'));
        const QByteArray jpeg = currentStill();
        if (m_images.size() >= MaxStoredImages)
            m_images.removeFirst();
        m_images.append(StoredImage{name, QString(), jpeg});
        qInfo().noquote() << QStringLiteral("CamDevice::ApplyControl, captured %1 (%2 bytes)").arg(name).arg(jpeg.size());
        for (CamSession* s : qAsConst(m_sessions))
            s->SendFileName(name);
        if (from)
            from->SendImage(CDocCImageTransferPdu::HistoryImage, name, jpeg, 0);
        break;
    }
    case CDocCCommandPdu::OpenImages: {
        if (!from)
            break;
        int sent = 0;
        for (const StoredImage& image : qAsConst(m_images)) {
            if (sent >= MaxImagesPerOpen)
                break;
            QByteArray jpeg;
            if (readStored(image, jpeg)) {
                from->SendImage(CDocCImageTransferPdu::HistoryOpenImages, image.name, jpeg, 0);
                ++sent;
            }
        }
        qInfo().noquote() << QStringLiteral("CamDevice::ApplyControl, sent %1 stored images").arg(sent);
        break;
    }
    default:
        qWarning().noquote() << QStringLiteral("CamDevice::ApplyControl, unknown control code %1 ignored").arg(code);
        break;
    }
    publish(change);
}

void CamDevice::onZoomStep()
{
    CamChange change;
    const int zoom = m_values[ST_Video][PT_OpticalZoom] + m_zoomDirection;
    if (m_zoomDirection == 0 || zoom < 0 || zoom > MaxZoom) {
        m_zoomDirection = 0;
        m_zoomTimer.stop();
        return;
    }
    setValue(ST_Video, PT_OpticalZoom, zoom, change);
    publish(change);
}

void CamDevice::SwitchState(unsigned target)
{
    if (target == ST_NONE || target >= StateTypeCount) {
        qWarning().noquote() << QStringLiteral("CamDevice::SwitchState, no such state %1").arg(target);
        return;
    }
    qInfo().noquote() << QStringLiteral("CamDevice::SwitchState, target=%1 (%2)").arg(target).arg(stateTypeName(target));
    CamChange change;
    setState(StateType(target), change);
    publish(change);
}

QByteArray CamDevice::currentStill() const
{
    const QImage image = CamPicture::RenderImage(m_options.size, m_pictureTime, Look());
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPG", 85))
        qWarning() << "CamDevice::currentStill, JPEG encoding failed.";
    return jpeg;
}

bool CamDevice::readStored(const StoredImage& image, QByteArray& jpeg) const
{
    if (image.path.isEmpty()) {
        jpeg = image.data;
        return !jpeg.isEmpty();
    }
    QFile file(image.path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxImageFileSize) {
        qWarning().noquote() << QStringLiteral("CamDevice::readStored, cannot read %1").arg(image.name);
        return false;
    }
    jpeg = file.readAll();
    return !jpeg.isEmpty();
}

QStringList CamDevice::StoredImageNames() const
{
    QStringList names;
    for (const StoredImage& i : m_images)
        names << i.name;
    return names;
}

void CamDevice::RequestImage(CamSession* from, const std::string& fileName)
{
    const QString name = QString::fromUtf8(fileName.data(), int(fileName.size()));
    if (name.isEmpty()) {
        const QByteArray jpeg = currentStill();
        qInfo().noquote() << QStringLiteral("CamDevice::RequestImage, shown picture (%1 bytes)").arg(jpeg.size());
        from->SendImage(CDocCImageTransferPdu::ShowImage, QString(), jpeg, 0);
        return;
    }
    // The name is looked up among the images this camera lists; it never
    // becomes a path of its own.
    for (const StoredImage& image : qAsConst(m_images)) {
        if (image.name != name)
            continue;
        QByteArray jpeg;
        if (!readStored(image, jpeg))
            return;
        qInfo().noquote() << QStringLiteral("CamDevice::RequestImage, %1 (%2 bytes)").arg(name).arg(jpeg.size());
        from->SendFileName(name);
        from->SendImage(CDocCImageTransferPdu::ShowImage, name, jpeg, 0);
        return;
    }
    qWarning().noquote() << QStringLiteral("CamDevice::RequestImage, no stored image named %1").arg(name);
}

void CamDevice::sendStatus(CamSession* to, bool full, QVector<unsigned> ids)
{
    CCamVideoPlayStatusPdu status;
    if (full)
        ids = {CVideoPlayPdu::ItemPlayOrPause, CVideoPlayPdu::ItemVolume, CVideoPlayPdu::ItemPlayProgress};
    for (unsigned id : ids) {
        unsigned value = 0;
        switch (id) {
        case CVideoPlayPdu::ItemPlayOrPause: value = m_playing ? 1 : 0; break;
        case CVideoPlayPdu::ItemOver: value = 1; break;
        case CVideoPlayPdu::ItemPlayProgress: value = m_progress; break;
        case CVideoPlayPdu::ItemVolume: value = m_volume; break;
        default: continue;
        }
        status.items.append({id, value});
    }
    status.filmName = kFilmName;
    status.filmLength = FilmLength;
    if (to) {
        to->Send(status);
        return;
    }
    for (CamSession* s : qAsConst(m_sessions))
        s->Send(status);
}

void CamDevice::VideoPlayQueryAnswered(CamSession* from)
{
    qInfo().noquote() << QStringLiteral("CamDevice::VideoPlayQueryAnswered, from %1").arg(from->Peer());
    sendStatus(from, true, {});
}

void CamDevice::VideoPlayCommand(CamSession* from, unsigned id, unsigned value)
{
    qInfo().noquote() << QStringLiteral("CamDevice::VideoPlayCommand, item=%1 value=%2 from %3").arg(id).arg(value).arg(from->Peer());
    switch (id) {
    case CVideoPlayPdu::ItemPlayOrPause:
        m_playing = value != 0;
        if (m_playing && m_current == ST_VideoPlay)
            m_playTimer.start(1000);
        else
            m_playTimer.stop();
        sendStatus(nullptr, false, {id});
        break;
    case CVideoPlayPdu::ItemOver:
        if (value == 1) {
            sendStatus(nullptr, false, {id});
            CamChange change;
            setState(ST_Video, change);
            publish(change);
        }
        break;
    case CVideoPlayPdu::ItemPlayProgress:
        m_progress = std::min(value, FilmLength);
        sendStatus(nullptr, false, {id});
        break;
    case CVideoPlayPdu::ItemVolume:
        m_volume = std::min(value, 100u);
        sendStatus(nullptr, false, {id});
        break;
    default:
        qWarning().noquote() << QStringLiteral("CamDevice::VideoPlayCommand, unknown item %1").arg(id);
        break;
    }
}

void CamDevice::onPlayTick()
{
    if (m_current != ST_VideoPlay || !m_playing) {
        m_playTimer.stop();
        return;
    }
    if (m_progress < FilmLength)
        ++m_progress;
    if (m_progress >= FilmLength) {
        m_playing = false;
        m_playTimer.stop();
        sendStatus(nullptr, false, {CVideoPlayPdu::ItemPlayOrPause, CVideoPlayPdu::ItemPlayProgress});
        return;
    }
    sendStatus(nullptr, false, {CVideoPlayPdu::ItemPlayProgress});
}
