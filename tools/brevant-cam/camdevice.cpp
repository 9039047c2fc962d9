#include "camdevice.h"

#include "campdu.h"
#include "camsession.h"

#include "camlog.h"

#include <QBuffer>
#include <QDebug>
#include <algorithm>

const char* CamControlName(unsigned code)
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

namespace {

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

QByteArray encodeJpeg(const QImage& image)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPG", 85))
        qWarning() << "CamDevice, JPEG encoding failed.";
    return jpeg;
}

} // namespace

bool CamRate::Take()
{
    const qint64 now = camlog::Ms();
    if (m_windowStart < 0 || now - m_windowStart >= 1000) {
        m_windowStart = now;
        m_taken = 0;
    }
    if (m_taken >= m_perSecond)
        return false;
    ++m_taken;
    return true;
}

CamDevice::CamDevice(const CamOptions& options, QObject* parent)
    : QObject(parent)
    , m_options(options)
    , m_scene(options.size, options.picture)
    , m_busy(options.busy)
{
    m_values[ST_Image][PT_PenWidth] = 5;
    m_values[ST_Image][PT_PenColor] = 1;
    connect(&m_zoomTimer, &QTimer::timeout, this, &CamDevice::onZoomStep);
    connect(&m_playTimer, &QTimer::timeout, this, &CamDevice::onPlayTick);
    updateScene();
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
    if (m_options.images.isEmpty())
        return true;
    QStringList skipped;
    if (!m_store.Load(m_options.images, error, skipped))
        return false;
    for (const QString& s : qAsConst(skipped))
        qWarning().noquote() << QStringLiteral("CamDevice::Open, --images: skipped %1").arg(s);
    qInfo().noquote()
        << QStringLiteral("CamDevice::Open, stored images=%1 from %2").arg(m_store.Count()).arg(m_options.images);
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

int CamDevice::CloseSessions(const QString& why)
{
    const QList<CamSession*> sessions = m_sessions;
    for (CamSession* s : sessions)
        s->Close(why);
    return sessions.size();
}

int CamDevice::ReportedConnections() const
{
    return m_busy >= 0 ? m_busy : m_sessions.size();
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

PictureLook CamDevice::look() const
{
    PictureLook look;
    look.zoom = m_values[ST_Video][PT_OpticalZoom];
    look.brightness = m_brightness;
    look.mirror = m_values[ST_Video][PT_Mirror] != 0;
    look.negative = m_values[ST_Video][PT_Negative] != 0;
    return look;
}

QColor CamDevice::penColor() const
{
    switch (m_values[ST_Image][PT_PenColor]) {
    case 2:
        return QColor(Qt::yellow);
    case 3:
        return QColor(0, 128, 255);
    default:
        return QColor(Qt::red);
    }
}

void CamDevice::updateScene()
{
    SceneState s;
    s.state = m_current;
    s.look = look();
    s.lamp = m_lamp;
    s.imageRotation = m_values[ST_Image][PT_ImageRotation];
    s.shown = m_shown;
    s.shownName = m_shownName;
    s.stored = m_newest;
    s.filmProgress = m_progress;
    s.filmLength = FilmLength;
    s.filmVolume = m_volume;
    s.filmPlaying = m_playing;
    s.filmName = QString::fromLatin1(kFilmName);
    m_scene.SetState(s);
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
    if (state == ST_Image && m_shown.isNull()) {
        // Entered without a stored image: a still of what was on the output.
        // The client turned the live picture by its rotation, so the still
        // keeps that rotation and does not jump upright on screen.
        const bool fromLive = old == ST_Video || old == ST_Freeze;
        m_shown = fromLive ? m_scene.Picture(m_pictureTime) : m_scene.LiveStill(m_pictureTime);
        m_shownName.clear();
        if (fromLive)
            setValue(ST_Image, PT_ImageRotation, m_values[ST_Video][PT_ImageRotation], change);
    }
    if ((state == ST_Split || state == ST_PIP) && m_store.Count() > 0) {
        const CamImageStore::Image& newest = m_store.At(m_store.Count() - 1);
        if (newest.name != m_newestName) {
            m_newest = QImage::fromData(newest.jpeg, "JPG");
            m_newestName = newest.name;
        }
    }
    m_current = state;
    change.stateChanged = true;
    // The client drops the image's rotation and flags when it leaves image
    // state; the camera does the same, silently.
    if (old == ST_Image) {
        m_values[ST_Image][PT_ImageRotation] = 0;
        m_values[ST_Image][PT_ImageChanged] = 0;
        m_shown = QImage();
        m_shownName.clear();
    }
    if (old == ST_VideoPlay) {
        m_playTimer.stop();
        m_playing = false;
    }
    camlog::Cam(QStringLiteral("state %1 -> %2").arg(stateTypeName(old), stateTypeName(state)));
}

void CamDevice::toggleState(StateType state, CamChange& change)
{
    setState(m_current == state ? ST_Video : state, change);
}

void CamDevice::publish(const CamChange& change)
{
    if (change.isEmpty())
        return;
    if (change.stateChanged && m_current == ST_VideoPlay) {
        // Entering film playback: the film waits, paused at its start.
        m_progress = 0;
        m_playing = false;
        m_playTimer.stop();
    }
    updateScene();
    const QList<CamSession*> sessions = m_sessions;
    for (CamSession* s : sessions)
        s->SendChange(change);
    if (change.stateChanged && m_current == ST_VideoPlay) {
        // Each client is asked for its video-play command 1, answered with the status.
        for (CamSession* s : sessions)
            s->SendVideoPlayQuery();
    }
}

void CamDevice::ApplyControl(CamSession* from, unsigned code, unsigned parameter)
{
    Q_UNUSED(parameter)
    CamChange change;
    switch (code) {
    case CDocCCommandPdu::BrightnessUp:
    case CDocCCommandPdu::BrightnessDown:
        m_brightness = std::max(-8, std::min(8, m_brightness + (code == CDocCCommandPdu::BrightnessUp ? 1 : -1)));
        updateScene();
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
    case CDocCCommandPdu::Pen:
        break; // nothing the picture or the client's model shows
    case CDocCCommandPdu::EraseAll:
        m_scene.EraseAll();
        break;
    case CDocCCommandPdu::Mirror:
        setValue(ST_Video, PT_Mirror, m_values[ST_Video][PT_Mirror] ? 0 : 1, change);
        break;
    case CDocCCommandPdu::Negative:
        setValue(ST_Video, PT_Negative, m_values[ST_Video][PT_Negative] ? 0 : 1, change);
        break;
    case CDocCCommandPdu::Lamp:
        m_lamp = !m_lamp;
        updateScene();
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
    case CDocCCommandPdu::CaptureImage:
        Capture(from);
        break;
    case CDocCCommandPdu::OpenImages: {
        if (!from)
            break;
        QList<QPair<QString, QByteArray>> list;
        for (int i = 0; i < m_store.Count(); ++i)
            list.append({m_store.At(i).name, m_store.At(i).thumbnail});
        if (from->QueueListing(list))
            camlog::Info(from->Peer() + QStringLiteral(" listing"),
                QStringLiteral("CamDevice::ApplyControl, %1 stored images listed to %2")
                    .arg(list.size())
                    .arg(from->Peer()));
        break;
    }
    default:
        camlog::Warn(QStringLiteral("unknown control"),
            QStringLiteral("CamDevice::ApplyControl, unknown control code %1 ignored").arg(code));
        break;
    }
    publish(change);
}

QString CamDevice::Capture(CamSession* from)
{
    if (!m_captureRate.Take()) {
        camlog::Warn(QStringLiteral("capture refused"),
            QStringLiteral("CamDevice::Capture, refused: more than %1 captures a second").arg(MaxCapturesPerSecond));
        return QString();
    }
    const Jpeg& picture = encoded(m_pictureJpeg, [this] { return m_scene.Picture(m_pictureTime); });
    if (picture.data.isEmpty())
        return QString();
    const QString name = m_store.Capture(picture.data, picture.image);
    camlog::Info(QStringLiteral("capture"),
        QStringLiteral("CamDevice::Capture, captured %1 (%2 bytes), stored images=%3")
            .arg(name)
            .arg(picture.data.size())
            .arg(m_store.Count()));
    sendFileName(name);
    if (from) {
        const CamImageStore::Image* stored = m_store.Find(name);
        from->QueueImage(CamSession::TransferHistory, CDocCImageTransferPdu::HistoryImage, name, stored->thumbnail);
    }
    return name;
}

void CamDevice::sendFileName(const QString& name)
{
    const QList<CamSession*> sessions = m_sessions;
    for (CamSession* s : sessions)
        s->SendFileName(name);
}

const CamDevice::Jpeg& CamDevice::encoded(Jpeg& cache, const std::function<QImage()>& make)
{
    // Bars move in every frame; their stills are taken again once a second.
    const bool moving = m_scene.IsBars() && (m_current == ST_Video || m_current == ST_Freeze);
    const quint64 key = m_scene.Version() * 1000003u + quint64(moving ? m_pictureTime / std::max(1, m_options.fps) : 0);
    const qint64 now = camlog::Ms();
    if (!cache.data.isEmpty() && cache.key == key)
        return cache;
    // While the picture keeps changing (pen strokes), requests share one
    // encoding for a fifth of a second.
    if (!cache.data.isEmpty() && now - cache.at < 200 && cache.state == m_current
        && cache.shownKey == m_shown.cacheKey())
        return cache;
    cache.image = make();
    cache.data = encodeJpeg(cache.image);
    cache.key = key;
    cache.at = now;
    cache.state = m_current;
    cache.shownKey = m_shown.cacheKey();
    return cache;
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
        camlog::Warn(
            QStringLiteral("no such state"), QStringLiteral("CamDevice::SwitchState, no such state %1").arg(target));
        return;
    }
    CamChange change;
    setState(StateType(target), change);
    publish(change);
}

void CamDevice::showStored(const CamImageStore::Image& image)
{
    if (m_current != ST_Image || m_shownName != image.name) {
        m_shown = QImage::fromData(image.jpeg, "JPG");
        m_shownName = image.name;
    }
    CamChange change;
    setState(ST_Image, change);
    publish(change);
    updateScene();
    sendFileName(image.name);
}

void CamDevice::RequestImage(CamSession* from, const std::string& fileName)
{
    const QString name = QString::fromUtf8(fileName.data(), int(fileName.size()));
    if (name.isEmpty()) {
        // The image shown in image state as it is, not turned; elsewhere the output.
        const Jpeg& jpeg = m_current == ST_Image
            ? encoded(m_shownJpeg, [this] { return m_scene.ShownWithStrokes(); })
            : encoded(m_pictureJpeg, [this] { return m_scene.Picture(m_pictureTime); });
        from->QueueImage(CamSession::TransferShown, CDocCImageTransferPdu::ShowImage, m_shownName, jpeg.data);
        return;
    }
    // The name is looked up among the images this camera lists; it never
    // becomes a path of its own.
    const CamImageStore::Image* image = m_store.Find(name);
    if (!image) {
        camlog::Warn(from->Peer() + QStringLiteral(" no image"),
            QStringLiteral("CamDevice::RequestImage, no stored image named '%1'").arg(name));
        return;
    }
    if ((m_current != ST_Image || m_shownName != name) && !m_switchRate.Take()) {
        camlog::Warn(QStringLiteral("image switch refused"),
            QStringLiteral("CamDevice::RequestImage, '%1' refused: more than %2 image changes a second")
                .arg(name)
                .arg(MaxImageSwitchesPerSecond));
        return;
    }
    const QByteArray jpeg = image->jpeg; // the store may change while it is sent
    showStored(*image);
    from->QueueImage(CamSession::TransferNamed, CDocCImageTransferPdu::ShowImage, name, jpeg);
}

void CamDevice::PointerEvent(CamSession* from, bool pen, int action, int x, int y, int degrees)
{
    if (m_current == ST_VideoControl) {
        const CamScene::Tile tile = m_scene.Pointer(action, x, y);
        switch (tile) {
        case CamScene::TileLive:
            camlog::Cam(QStringLiteral("control view: %1 pressed").arg(CamScene::TileName(tile)));
            SwitchState(ST_Video);
            break;
        case CamScene::TileImage:
            camlog::Cam(QStringLiteral("control view: %1 pressed").arg(CamScene::TileName(tile)));
            if (m_store.Count() > 0)
                showStored(m_store.At(m_store.Count() - 1));
            else
                SwitchState(ST_Image);
            break;
        case CamScene::TileFilm:
            camlog::Cam(QStringLiteral("control view: %1 pressed").arg(CamScene::TileName(tile)));
            PlayFilm();
            break;
        default:
            break;
        }
        return;
    }
    if (m_current == ST_Image && m_scene.Pen(action, x, y, degrees, penColor(), m_values[ST_Image][PT_PenWidth]))
        return;
    camlog::Info(from->Peer() + QStringLiteral(" pointer ignored"),
        QStringLiteral("CamDevice::PointerEvent, %1 %2 action=%3 not drawn in %4%5")
            .arg(from->Peer(), pen ? QStringLiteral("point") : QStringLiteral("event"))
            .arg(action)
            .arg(stateTypeName(m_current))
            .arg(m_scene.StrokePoints() >= CamScene::MaxStrokePoints ? QStringLiteral(" (stroke limit)") : QString()));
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
    const QList<CamSession*> sessions = m_sessions;
    for (CamSession* s : sessions)
        s->Send(status);
}

void CamDevice::VideoPlayQueryAnswered(CamSession* from)
{
    camlog::Info(from->Peer() + QStringLiteral(" query"),
        QStringLiteral("CamDevice::VideoPlayQueryAnswered, from %1").arg(from->Peer()));
    sendStatus(from, true, {});
}

void CamDevice::VideoPlayCommand(CamSession* from, unsigned id, unsigned value)
{
    Q_UNUSED(from)
    if (m_current != ST_VideoPlay && id != CVideoPlayPdu::ItemOver) {
        camlog::Warn(QStringLiteral("video-play outside"),
            QStringLiteral("CamDevice::VideoPlayCommand, item %1 ignored outside video play").arg(id));
        return;
    }
    switch (id) {
    case CVideoPlayPdu::ItemPlayOrPause:
        if (value != 0)
            PlayFilm();
        else
            PauseFilm();
        break;
    case CVideoPlayPdu::ItemOver:
        if (value == 1)
            StopFilm();
        break;
    case CVideoPlayPdu::ItemPlayProgress:
        m_progress = std::min(value, FilmLength);
        updateScene();
        sendStatus(nullptr, false, {id});
        break;
    case CVideoPlayPdu::ItemVolume:
        m_volume = std::min(value, 100u);
        updateScene();
        sendStatus(nullptr, false, {id});
        break;
    default:
        camlog::Warn(
            QStringLiteral("video-play item"), QStringLiteral("CamDevice::VideoPlayCommand, unknown item %1").arg(id));
        break;
    }
}

void CamDevice::PlayFilm()
{
    if (m_current != ST_VideoPlay)
        SwitchState(ST_VideoPlay);
    if (m_progress >= FilmLength)
        m_progress = 0;
    m_playing = true;
    if (!m_playTimer.isActive())
        m_playTimer.start(ProgressStepMs);
    updateScene();
    sendStatus(nullptr, false, {CVideoPlayPdu::ItemPlayOrPause});
}

void CamDevice::PauseFilm()
{
    m_playing = false;
    m_playTimer.stop();
    updateScene();
    sendStatus(nullptr, false, {CVideoPlayPdu::ItemPlayOrPause});
}

bool CamDevice::StopFilm()
{
    if (m_current != ST_VideoPlay)
        return false;
    sendStatus(nullptr, false, {CVideoPlayPdu::ItemOver});
    SwitchState(ST_Video);
    return true;
}

void CamDevice::onPlayTick()
{
    if (m_current != ST_VideoPlay || !m_playing) {
        m_playTimer.stop();
        return;
    }
    m_progress = std::min(FilmLength, m_progress + unsigned(ProgressStepMs));
    if (m_progress >= FilmLength) {
        m_playing = false;
        m_playTimer.stop();
        updateScene();
        sendStatus(nullptr, false, {CVideoPlayPdu::ItemPlayOrPause, CVideoPlayPdu::ItemPlayProgress});
        return;
    }
    updateScene();
    sendStatus(nullptr, false, {CVideoPlayPdu::ItemPlayProgress});
}
