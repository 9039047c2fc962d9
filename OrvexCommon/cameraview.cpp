#include "cameraview.h"

#include "FrameBufferManager.h"
#include "IMediaTransport.h"
#include "brevantsettings.h"
#include "cameraclient.h"
#include "dedoruzavpdu.h"
#include "dlgsource.h"
#include "doccdlgs.h"
#include "videoplaydialog.h"
#include "videowidgetsurface.h"

#include <QApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QVideoSurfaceFormat>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <thread>

namespace {
const char* const kStartPicture = "Main.png";

const QColor kRed(Qt::red);
const QColor kYellow(Qt::yellow);

QVideoSurfaceFormat surfaceFormat(const QSize& size, QImage::Format format)
{
    return QVideoSurfaceFormat(size, QVideoFrame::pixelFormatFromImageFormat(format));
}
} // namespace

CameraView::CameraView(QWidget* parent, CameraClient* client)
    : QWidget(parent)
    , m_client(client)
    , m_scroll(parent)
    , m_paintTimer(this)
    , m_penColor(kRed)
{
    qDebug().nospace() << "CameraView::CameraView, create. parent=" << parent;
    setAutoFillBackground(false);
    setAttribute(Qt::WA_NoSystemBackground, true);
    // Qt::WA_PaintOnScreen stays off: under Qt 5 it leaves a QPainter-painted
    // widget without a paint engine, so nothing would show.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);

    m_suface = new VideoWidgetSurface(this, nullptr);
    if (m_client)
        m_client->SetView(this);

    m_dlgImages = new CDlgImages(this);
    m_dlgImages->setModal(true);
    connect(m_dlgImages, SIGNAL(showaImage(const QString&)), this, SLOT(ShowaImage(const QString&)));

    connect(&m_paintTimer, &QTimer::timeout, this, &CameraView::OnVideoPaintTimer);
    ClientDeviceStateManager::GetInstance()->AddDelegate(this);

    m_status = true;
    m_localImages = false;
    m_rotationAngle = 0;
    m_penColor = kRed;
    m_penWidth = 3;
    m_strokeStart = QPoint(-1, -1);
    m_strokeLast = QPoint(-1, -1);

    const QString appPicture = QCoreApplication::applicationDirPath() + QDir::separator() + kStartPicture;
    if (!m_startImage.load(appPicture)) {
        QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
        settings.beginGroup("twainDC");
        const QString dir = settings.value("twainPath", QDir::currentPath()).toString();
        settings.endGroup();
        if (!m_startImage.load(dir + QDir::separator() + kStartPicture))
            qWarning().nospace().noquote() << "CameraView::CameraView, no start picture. path=" << appPicture;
    }

    setMouseTracking(true);
    InitCursor();

    m_videoPlay = new VideoPlayDialog(this, client);
}

CameraView::~CameraView()
{
    qDebug() << "CameraView::~CameraView, delete.";
    m_paintTimer.stop();
    // After this no decode step reaches the view, so the slots are ours alone.
    if (m_client && m_client->GetView() == this)
        m_client->SetView(nullptr);
    releaseAllFrames();
    if (mpDeviceStateManager)
        mpDeviceStateManager->RemoveDelegate(this);
    delete m_suface;
    m_suface = nullptr;
    delete m_dlgSource;
    m_dlgSource = nullptr;
    delete m_videoPlay;
    m_videoPlay = nullptr;
    for (QCursor*& c : m_cursors) {
        delete c;
        c = nullptr;
    }
    delete m_annotation;
    m_annotation = nullptr;
}

// ---------------------------------------------------------------------------
// Geometry

void CameraView::SetWIadapt2(bool adapt)
{
    m_adaptwinimg = adapt;
    adjustSize();
    m_suface->updateVideoRect();
    repaint();
}

QSize CameraView::sizeHint() const
{
    const QSize own = m_suface ? m_suface->surfaceFormat().sizeHint() : QSize();
    // The room the scroll area gives its widget when no scroll bar shows:
    // its size less its frame, so that adapting never brings up scroll bars.
    const QSize room = m_scroll ? m_scroll->contentsRect().size() : QSize();
    qDebug().nospace() << "m_adaptwinimg is " << m_adaptwinimg << " m_scroll size is " << room << " m_suface size is "
                       << own;
    return m_adaptwinimg ? room : own;
}

void CameraView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_suface->updateVideoRect();
}

void CameraView::SetRotation(int degrees)
{
    m_rotationAngle = degrees;
    const int w = width();
    const int h = height();
    m_transform.reset();
    m_transform.translate(w / 2, h / 2);
    m_transform.rotate(m_rotationAngle);
    m_transform.translate(-(w / 2), -(h / 2));
}

QRect CameraView::drawArea() const
{
    return m_suface->videoRect();
}

QPoint CameraView::view2Logic(const QPoint& p) const
{
    const QRect area = drawArea();
    const QSize image = m_suface->imageSize();
    if (area.width() == 0 || area.height() == 0)
        return p;
    return QPoint(p.x() * image.width() / area.width(), p.y() * image.height() / area.height());
}

// ---------------------------------------------------------------------------
// Frame hand-off

void CameraView::OnShowVideo(FrameBuffer* frame)
{
    if (!frame)
        return;
    m_delivering.store(true);
    if (m_busy.load()) {
        FrameBufferManager::getInstance()->freeBuffer(frame);
    } else {
        FrameBuffer* older = m_pending;
        m_pending = frame;
        if (older)
            FrameBufferManager::getInstance()->freeBuffer(older);
    }
    m_delivering.store(false);
}

void CameraView::enterBusy()
{
    m_busy.store(true);
    // The decode side holds delivering only for a few steps and never blocks.
    while (m_delivering.load())
        std::this_thread::yield();
}

void CameraView::freeFrame(FrameBuffer*& slot)
{
    if (slot)
        FrameBufferManager::getInstance()->freeBuffer(slot);
    slot = nullptr;
}

void CameraView::releaseAllFrames()
{
    enterBusy();
    if (m_previous == m_current)
        m_previous = nullptr;
    freeFrame(m_pending);
    freeFrame(m_previous);
    freeFrame(m_current);
}

void CameraView::OnVideoPaintTimer()
{
    enterBusy();
    if (!m_pending) {
        m_busy.store(false);
        return;
    }
    FrameBuffer* frame = m_pending;
    m_pending = nullptr;
    // The current frame is only replaced here; it was painted and is the previous one.
    if (m_current && m_current != m_previous)
        FrameBufferManager::getInstance()->freeBuffer(m_current);
    m_current = frame;
    if (m_previous && m_current->bufferId == m_previous->bufferId) {
        m_busy.store(false);
        return;
    }
    // A frame of another size than the surface was started with (the camera
    // changed its resolution) starts the surface afresh.
    if (m_suface->isActive()) {
        const QSize size = m_rotationAngle == 0
            ? m_current->imageSize()
            : QImage::trueMatrix(m_transform, int(m_current->width), int(m_current->height))
                  .mapRect(QRect(QPoint(0, 0), m_current->imageSize()))
                  .size();
        if (size != m_suface->imageSize())
            m_suface->stop();
    }
    if (!m_suface->isActive()) {
        if (!StartVideoMode(nullptr, QImage::Format_RGB32)) {
            freeFrame(m_current);
            return;
        }
        adjustSize();
        m_suface->updateVideoRect();
    }
    repaint(m_suface->videoRect());
    if (m_previous && m_previous != m_current)
        FrameBufferManager::getInstance()->freeBuffer(m_previous);
    m_previous = m_current;
    m_busy.store(false);
}

bool CameraView::StartVideoMode(QSize* size, QImage::Format format)
{
    if (size)
        return m_suface->start(surfaceFormat(*size, format));
    if (!m_current)
        return false;
    qDebug().nospace() << "CameraView::StartVideoMode size is " << m_current->imageSize();
    const QImage picture = m_current->tmpImage().transformed(m_transform, Qt::FastTransformation);
    return m_suface->start(surfaceFormat(picture.size(), format));
}

bool CameraView::StopVideoMode()
{
    enterBusy();
    m_suface->stop();
    // A frame still pending belongs to the video just stopped: drop it too,
    // so that a restart never shows a stale picture.
    freeFrame(m_pending);
    if (!m_current)
        return true;
    if (m_previous == m_current)
        m_previous = nullptr;
    freeFrame(m_previous);
    freeFrame(m_current);
    return true;
}

void CameraView::restartVideoMode()
{
    if (StopVideoMode())
        StartVideoMode(nullptr, QImage::Format_RGB32);
}

void CameraView::videoConnectSuccess()
{
    restartVideoMode();
}

void CameraView::startPaintTimer()
{
    if (!m_paintTimer.isActive())
        m_paintTimer.start(10);
}

// ---------------------------------------------------------------------------
// Image mode

bool CameraView::holdsImage(const ObjectValue& value)
{
    return value.isType<QImage>();
}

QImage* CameraView::storedImage() const
{
    ObjectValue& value = ClientDeviceStateManager::GetInstanceRef()[ST_Image][PT_ImageData];
    return holdsImage(value) ? value.ptr<QImage>() : nullptr;
}

bool CameraView::StartImageMode(QSize* size, QImage::Format format)
{
    if (size) {
        qDebug() << "CameraView::StartImageMode return 3";
        return m_suface->start(surfaceFormat(*size, format));
    }
    if (QImage* image = storedImage())
        return m_suface->start(surfaceFormat(image->size(), format));
    qDebug() << "CameraView::StartImageMode return 2";
    return false;
}

bool CameraView::StopImageMode()
{
    m_suface->stop();
    return true;
}

void CameraView::rotateStoredPicture()
{
    if (QImage* image = storedImage())
        *image = image->transformed(m_transform, Qt::FastTransformation);
    if (m_annotation)
        *m_annotation = m_annotation->transformed(m_transform, Qt::FastTransformation);
}

void CameraView::restartImageMode()
{
    StopImageMode();
    if (!StartImageMode(nullptr, QImage::Format_RGB32))
        qDebug() << "StartImageMode() failed";
}

// ---------------------------------------------------------------------------
// Painting

void CameraView::drawHalo(QPainter& painter, const QRect& rect, const QString& text)
{
    painter.save();
    painter.setPen(Qt::white);
    QRect r = rect.translated(-1, -1);
    painter.drawText(r, Qt::AlignCenter, text);
    r.translate(2, 0);
    painter.drawText(r, Qt::AlignCenter, text);
    r.translate(0, 2);
    painter.drawText(r, Qt::AlignCenter, text);
    r.translate(-2, 0);
    painter.drawText(r, Qt::AlignCenter, text);
    painter.restore();
    painter.drawText(rect, Qt::AlignCenter, text);
}

void CameraView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.save();
    QFont f = font();
    f.setPointSize(32);
    f.setBold(true);
    painter.setFont(f);
    const QRect rect = event->rect();
    const QBrush background = palette().brush(QPalette::Window);
    const StateType state = ClientDeviceStateManager::GetInstanceRef().CurrentStateType();
    const QString wait = tr("Please wait...");

    if (m_suface->isActive()) {
        const QRect area = m_suface->videoRect();
        if (!area.contains(rect)) {
            const QRegion margin = event->region().subtracted(QRegion(area));
            for (const QRect& r : margin)
                painter.fillRect(r, background);
        }
        if (state == ST_Image) {
            if (QImage* image = storedImage()) {
                m_suface->paint(&painter, image);
            } else {
                painter.fillRect(rect, background);
                painter.drawText(this->rect(), Qt::AlignCenter, wait);
            }
        } else if (state == ST_Switch) {
            painter.fillRect(rect, background);
            painter.drawText(this->rect(), Qt::AlignCenter, wait);
        } else if (m_current) {
            // Painted straight from the decoder's buffer; rotated only when needed.
            QImage picture = m_current->tmpImage();
            if (m_rotationAngle != 0)
                picture = picture.transformed(m_transform, Qt::FastTransformation);
            m_suface->paint(&painter, &picture);
        }
    } else {
        // Placed in the whole view and clipped to the repainted part, so that a
        // partial repaint shows the same picture as a full one.
        const QRect whole = this->rect();
        painter.fillRect(rect, background);
        if (state != ST_NONE) {
            painter.drawText(whole, Qt::AlignCenter, wait);
        } else if (m_client && m_client->GetStatus() == CameraClient::StatusOpening) {
            painter.drawText(whole, Qt::AlignCenter, tr("Connecting device..."));
        } else {
            if (!m_startImage.isNull()) {
                QRect target(QPoint(0, 0), m_startImage.size().scaled(whole.size(), Qt::KeepAspectRatio));
                target.moveCenter(whole.center());
                painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
                painter.drawImage(target, m_startImage);
            }
            drawHalo(painter, whole, tr("Device is not connected!"));
        }
    }

    UpdateCursor(m_mouseX, m_mouseY);
    drawAnnotation(painter);
    painter.restore();
}

void CameraView::ClearBackground()
{
    m_suface->stop();
    clearLayer();
    update();
}

// ---------------------------------------------------------------------------
// Device state

namespace {
int intProperty(ClientDeviceStateManager* manager, StateType state, PropertyType property)
{
    const ObjectValue& v = (*manager)[state][property];
    if (v.isType<int>())
        return v.data<int>();
    if (v.isType<unsigned int>())
        return int(v.data<unsigned int>());
    return 0;
}

unsigned uintProperty(const ObjectValue& v)
{
    if (v.isType<unsigned int>())
        return v.data<unsigned int>();
    if (v.isType<int>())
        return unsigned(v.data<int>());
    return 0;
}
} // namespace

void CameraView::DeviceStateNotifyEnabled(ClientDeviceStateManager* manager)
{
    if (manager->CurrentStateType() == ST_Video)
        SetRotation(intProperty(manager, ST_Video, PT_ImageRotation));
}

void CameraView::DeviceStateSynced(ClientDeviceStateManager* manager)
{
    const StateType state = manager->CurrentStateType();
    qDebug().nospace().noquote() << "CameraView::DeviceStateChanged stateType is " << stateTypeName(state);
    if (state == ST_Video)
        m_paintTimer.start(10);
}

void CameraView::DeviceStateChanged(ClientDeviceStateManager* manager, StateType oldState)
{
    const StateType state = manager->CurrentStateType();
    qDebug().nospace().noquote() << "CameraView::DeviceStateChanged stateType is " << stateTypeName(state);
    if (oldState == ST_Video && state != ST_Freeze)
        SetRotation(0);
    if (oldState == ST_VideoPlay && m_videoPlay)
        m_videoPlay->hide();

    switch (state) {
    case ST_NONE:
        m_paintTimer.stop();
        StopImageMode();
        StopVideoMode();
        repaint();
        break;
    case ST_Video:
        startPaintTimer();
        SetRotation(intProperty(manager, ST_Video, PT_ImageRotation));
        restartVideoMode();
        break;
    case ST_Freeze:
    case ST_Split:
    case ST_TitleLock:
    case ST_PIP:
        startPaintTimer();
        restartVideoMode();
        break;
    case ST_Image:
        m_paintTimer.stop();
        break;
    case ST_VideoControl:
        startPaintTimer();
        SetRotation(0);
        restartVideoMode();
        break;
    case ST_VideoPlay:
        if (m_videoPlay) {
            m_videoPlay->show();
            // Showing resets the dialog, and the model reports only changes:
            // a film as long as the last one would never bring its length again.
            for (PropertyType property : {PT_FilmLength, PT_PlayProgress, PT_PlayOrPauze, PT_Volume})
                feedVideoPlay(manager, property);
        }
        break;
    case ST_Switch:
        if (oldState == ST_Image && m_suface->isActive())
            StopImageMode();
        else if (oldState == ST_Video && m_suface->isActive())
            StopVideoMode();
        break;
    case ST_Projection:
    case ST_Ready:
        break;
    }
}

void CameraView::feedVideoPlay(ClientDeviceStateManager* manager, PropertyType property)
{
    if (!m_videoPlay)
        return;
    const unsigned value = uintProperty((*manager)[ST_VideoPlay][property]);
    switch (property) {
    case PT_PlayProgress:
        qDebug() << "PlayVideo111 PlayProgress is" << value;
        m_videoPlay->setPlayProgressTime(value);
        break;
    case PT_FilmLength:
        qDebug() << "PlayVideo111 FilmLength is" << value;
        m_videoPlay->setTotalTime(value);
        break;
    case PT_PlayOrPauze:
        qDebug() << "PlayVideo111 PlayOrPauze is" << value;
        m_videoPlay->setPause(value != 0);
        break;
    case PT_Volume:
        qDebug() << "PlayVideo111 Volume is" << value;
        m_videoPlay->setVolume(value);
        break;
    default:
        break;
    }
}

void CameraView::DevicePropertyChanged(
    ClientDeviceStateManager* manager, StateType state, PropertyType property, const ObjectValue& oldValue)
{
    const StateType current = manager->CurrentStateType();
    qDebug().nospace().noquote() << "CameraView::DevicePropertyChanged stateType is " << stateTypeName(state)
                                 << " CurrentStateType() is " << stateTypeName(current) << " propType is "
                                 << propertyTypeName(property);
    if (state != current)
        return;

    if (current == ST_Video) {
        if (property == PT_ImageRotation) {
            SetRotation(intProperty(manager, ST_Video, PT_ImageRotation));
            restartVideoMode();
        }
        return;
    }

    if (current == ST_VideoPlay) {
        feedVideoPlay(manager, property);
        return;
    }

    if (current != ST_Image)
        return;
    if (property == PT_ImageData) {
        ClearAnnotation();
        const bool wasActive = m_suface->isActive();
        if (wasActive)
            StopImageMode();
        const bool started = StartImageMode(nullptr, QImage::Format_RGB32);
        qDebug() << (started ? "StartImageMode() success" : "StartImageMode() failed");
        if (!started && !wasActive)
            return;
        const int rotation = intProperty(manager, ST_Image, PT_ImageRotation);
        qDebug() << "DevicePropertyChanged PT_ImageData is" << rotation;
        SetRotation(rotation);
        rotateStoredPicture();
        restartImageMode();
        repaint();
    } else if (property == PT_ImageRotation) {
        const int rotation = intProperty(manager, ST_Image, PT_ImageRotation);
        qDebug() << "DevicePropertyChanged PT_ImageRotation is" << rotation;
        if (!storedImage())
            return;
        const int old = oldValue.isType<int>() ? oldValue.data<int>() : int(uintProperty(oldValue));
        SetRotation(rotation - old);
        rotateStoredPicture();
        restartImageMode();
        repaint();
    } else if (property == PT_ImageChanged) {
        manager->SetProperty(ST_Image, PT_ImageData, ObjectValue(int(0)), false);
        delete m_annotation;
        m_annotation = nullptr;
        m_annotationMarked = false;
        manager->SetProperty(ST_Image, PT_ImageRotation, ObjectValue(int(0)), false);
        m_transform.reset();
        repaint();
    }
}

// ---------------------------------------------------------------------------
// Source selection

void CameraView::SelectaSource()
{
    if (!m_client)
        return;
    if (!m_dlgSource) {
        m_dlgSource = new CDlgSource(this);
        connect(m_dlgSource, SIGNAL(connectsource(const QString&)), m_client, SLOT(CameraOpenn(const QString&)));
        connect(m_dlgSource, SIGNAL(closeconnectsource()), m_client, SLOT(CameraClose()));
        connect(m_dlgSource, SIGNAL(sendsearchdevices()), m_client, SLOT(SendSearchDevices()));
        connect(m_dlgSource, SIGNAL(hidedialog()), m_client, SLOT(StoppSearch()));
    }
    QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
    settings.beginGroup("dedOruzav");
    const QString last = settings.value("LastConnect", QString()).toString();
    settings.endGroup();

    m_client->BeginSearch();
    m_dlgSource->setModal(true);
    if (!last.isEmpty()) {
        QString host;
        unsigned short port = 0;
        IMediaTransport::ParseAddress(last, host, port);
        m_dlgSource->SetManualIp(host);
    }
    m_dlgSource->show();
}

void CameraView::UpdateSource(const QString& key, const QString& name, const QString& address, int state)
{
    if (!m_client || !m_dlgSource)
        return;
    m_dlgSource->UpdateSource(key, name, address, m_client->IsCurrentSource(address) ? 1 : state);
}

void CameraView::ClearSources()
{
    if (m_dlgSource)
        m_dlgSource->ClearSources();
}

void CameraView::onSearchFinish()
{
    if (m_dlgSource)
        m_dlgSource->SearchFinish();
}

// ---------------------------------------------------------------------------
// Annotation

void CameraView::SetPenColor(const QColor& color)
{
    m_penColor = color;
}

void CameraView::SetPenWidth(int width)
{
    m_penWidth = width;
}

void CameraView::SetPenStatus(int status)
{
    m_penStatus = status;
    if (m_annotation && status == PenEraseAll)
        ClearAnnotation();
}

void CameraView::clearLayer()
{
    if (m_annotation)
        m_annotation->fill(Qt::transparent);
    m_annotationMarked = false;
}

void CameraView::ClearAnnotation()
{
    if (!m_annotation)
        return;
    clearLayer();
    update();
}

void CameraView::SetVIStatus(bool status)
{
    ClearAnnotation();
    m_status = status;
    emit onStatusChanged();
}

void CameraView::setupPainter(QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QBrush(m_penColor, Qt::SolidPattern), m_penWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

void CameraView::drawAnnotation(QPainter& painter)
{
    const QSize image = m_suface->imageSize();
    const QSize size = image.isValid() ? image : QSize(0, 0);
    if (!m_annotation || m_annotation->size() != size) {
        delete m_annotation;
        m_annotation = new QPixmap(size);
        clearLayer();
    }
    // A layer without strokes changes no pixel; live video skips the blend.
    if (m_annotationMarked && !m_annotation->isNull())
        painter.drawPixmap(m_suface->videoRect(), *m_annotation);
    if (!m_eraseBand.isNull() && !size.isEmpty()) {
        // In picture pixels, scaled as the layer is.
        const QRect area = m_suface->videoRect();
        painter.save();
        painter.translate(area.topLeft());
        painter.scale(double(area.width()) / size.width(), double(area.height()) / size.height());
        setupPainter(painter);
        painter.drawRect(m_eraseBand);
        painter.restore();
    }
}

void CameraView::InitCursor()
{
    for (QCursor*& c : m_cursors) {
        delete c;
        c = nullptr;
    }
    const char* const pens[3] = {":/tools/redPen", ":/tools/yellowPen", ":/tools/bluePen"};
    for (int i = 0; i < 3; ++i) {
        const int base = 1 + 3 * i;
        const QPixmap pen(QString::fromLatin1(pens[i]));
        if (pen.isNull())
            qWarning().nospace() << "CameraView::InitCursor, no pen picture. path=" << pens[i];
        const int w = pen.width();
        const int h = pen.height();
        m_cursors[base] = new QCursor(pen.scaled(w / 2, h / 2, Qt::IgnoreAspectRatio, Qt::FastTransformation), 2, 29);
        m_cursors[base + 1]
            = new QCursor(pen.scaled((w / 4) * 3, (h / 4) * 3, Qt::IgnoreAspectRatio, Qt::FastTransformation), 3, 45);
        m_cursors[base + 2] = new QCursor(pen, 4, 59);
    }
    m_cursorIcon = CursorDefault;
}

void CameraView::UpdateCursor(int x, int y)
{
    m_mouseX = x;
    m_mouseY = y;
    CursorIcon icon = CursorDefault;
    const QRect area = drawArea();
    const bool inside = x > area.left() && x < area.right() && y > area.top() && y < area.bottom();
    if (inside && ClientDeviceStateManager::GetInstanceRef().CurrentStateType() == ST_Image && m_penStatus == PenDraw
        && storedImage()) {
        const int base = m_penColor == kRed ? 1 : m_penColor == kYellow ? 4 : 7;
        const int step = m_penWidth == 5 ? 0 : m_penWidth == 10 ? 1 : 2;
        icon = CursorIcon(base + step);
    }
    UpdateCursor(icon);
}

void CameraView::UpdateCursor(CursorIcon icon)
{
    if (icon == m_cursorIcon)
        return;
    QCursor* cursor = icon > CursorDefault && icon < CursorNone ? m_cursors[icon] : nullptr;
    if (!cursor || cursor->pixmap().isNull()) {
        unsetCursor();
    } else {
        // Grabbing and releasing the mouse makes the new cursor show at once.
        QWidget* parent = parentWidget();
        const bool grab = parent && parent->isVisible();
        if (grab)
            parent->grabMouse();
        setCursor(*cursor);
        if (grab)
            parent->releaseMouse();
    }
    m_cursorIcon = icon;
}

QPoint CameraView::normalised(const QPoint& picturePoint) const
{
    const int w = m_annotation ? m_annotation->width() : 0;
    const int h = m_annotation ? m_annotation->height() : 0;
    if (w <= 0 || h <= 0)
        return QPoint(0, 0);
    return QPoint(picturePoint.x() * 65535 / w, picturePoint.y() * 65535 / h);
}

QRect CameraView::pictureRect(const QPoint& a, const QPoint& b, int grow) const
{
    return QRect(view2Logic(a), view2Logic(b)).normalized().adjusted(-grow, -grow, grow, grow);
}

bool CameraView::hasLayer() const
{
    return m_annotation && m_annotation->width() > 0 && m_annotation->height() > 0;
}

QPoint CameraView::areaPoint(const QMouseEvent* event) const
{
    return event->pos() - drawArea().topLeft();
}

bool CameraView::forwardToControlView(const QMouseEvent* event, unsigned short action)
{
    if (ClientDeviceStateManager::GetInstanceRef().CurrentStateType() != ST_VideoControl)
        return false;
    if (hasLayer() && m_client)
        m_client->SendEventPdu(action, QList<QPoint>() << normalised(view2Logic(areaPoint(event))));
    return true;
}

bool CameraView::annotating() const
{
    return ClientDeviceStateManager::GetInstanceRef().CurrentStateType() == ST_Image && storedImage() && hasLayer();
}

void CameraView::sendStrokePoint(int action, const QPoint& p)
{
    if (!m_client)
        return;
    const QPoint n = normalised(view2Logic(p));
    m_client->SendMouseEventPdu(action, n.x(), n.y());
}

void CameraView::updateStroke(const QPoint& a, const QPoint& b, int grow)
{
    // grow is in picture pixels: a picture shown larger than its own size
    // needs a larger margin on screen.
    const QRect area = drawArea();
    const QSize picture = m_suface->imageSize();
    double scale = 1;
    if (picture.width() > 0 && picture.height() > 0)
        scale
            = std::max(1.0, std::max(double(area.width()) / picture.width(), double(area.height()) / picture.height()));
    const int g = int(std::ceil(grow * scale)) + 1;
    update(QRect(a, b).normalized().adjusted(-g, -g, g, g).translated(area.topLeft()));
}

void CameraView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || forwardToControlView(event, CEventPdu::ActionPress) || !annotating())
        return;
    const QPoint p = areaPoint(event);
    if (p.x() < 0 || p.y() < 0)
        return;
    // The pen starts with a dot; a rectangle being chosen for erasing leaves no mark.
    if (m_penStatus != PenEraseRect) {
        QPainter painter(m_annotation);
        painter.save();
        setupPainter(painter);
        // Qt 5 draws nothing for a line from a point to itself.
        painter.drawPoint(view2Logic(p));
        painter.restore();
        m_annotationMarked = true;
        updateStroke(p, p, m_penWidth / 2);
    }
    m_strokeStart = p;
    m_strokeLast = p;
    sendStrokePoint(CEventPdu::ActionPress, p);
}

void CameraView::mouseMoveEvent(QMouseEvent* event)
{
    if (forwardToControlView(event, CEventPdu::ActionMove))
        return;
    UpdateCursor(event->pos().x(), event->pos().y());
    if (!annotating() || !(event->buttons() & Qt::LeftButton) || m_strokeLast == QPoint(-1, -1))
        return;
    const QPoint p = areaPoint(event);
    if (p.x() < 0 || p.y() < 0)
        return;
    const QPoint anchor = m_penStatus == PenEraseRect ? m_strokeStart : m_strokeLast;
    const int hw = m_penWidth / 2;
    if (m_penStatus == PenEraseRect) {
        // The rectangle to erase follows the mouse over the layer, not on it:
        // drawn into the layer it would leave its traces in the strokes.
        // The view's margin around a picture rectangle grown by hw, with the pen's half on top.
        const int grow = (hw + m_penWidth / 2 + 1) * 2;
        updateStroke(m_strokeStart, m_strokeLast, grow);
        m_eraseBand = pictureRect(m_strokeStart, p, hw);
        updateStroke(m_strokeStart, p, grow);
    } else if (m_penStatus == PenDraw) {
        QPainter painter(m_annotation);
        painter.save();
        setupPainter(painter);
        painter.drawLine(view2Logic(anchor), view2Logic(p));
        painter.restore();
        m_annotationMarked = true;
        updateStroke(anchor, p, hw);
    }
    m_strokeLast = p;
    sendStrokePoint(CEventPdu::ActionMove, p);
}

void CameraView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || forwardToControlView(event, CEventPdu::ActionRelease))
        return;
    if (ClientDeviceStateManager::GetInstanceRef().CurrentStateType() != ST_Image || m_strokeLast == QPoint(-1, -1))
        return;
    if (m_penStatus == PenEraseRect) {
        const QPoint p = areaPoint(event);
        if (p.x() < 0 || p.y() < 0)
            return;
        const int hw = m_penWidth / 2;
        if (hasLayer()) {
            QPainter painter(m_annotation);
            // Erasing leaves the layer transparent again, not painted over.
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.setBackground(Qt::transparent);
            painter.eraseRect(pictureRect(m_strokeStart, p, hw));
        }
        const int grow = (hw + m_penWidth / 2 + 1) * 2;
        updateStroke(m_strokeStart, m_strokeLast, grow);
        updateStroke(m_strokeStart, p, grow);
        m_eraseBand = QRect();
    }
    if (hasLayer())
        sendStrokePoint(CEventPdu::ActionRelease, m_strokeLast);
    m_strokeLast = QPoint(-1, -1);
    qDebug() << "CameraView::mouseReleaseEvent";
}

// ---------------------------------------------------------------------------
// Capture and image history

void CameraView::SetDoiLocal(bool local)
{
    m_localImages = local;
}

QDateTime CameraView::captureTime() const
{
    return QDateTime::currentDateTime();
}

bool CameraView::CaptureLocImage(const QString& target, bool exact)
{
    const QString fileName
        = exact ? target : QDir(target).absoluteFilePath(captureTime().toString("yyyyMMdd-hh-mm-ss-zzz"));
    QImage picture;
    const StateType state = ClientDeviceStateManager::GetInstanceRef().CurrentStateType();
    if (state != ST_Image && m_current) {
        // A deep copy: the frame buffer goes back to the pool while the file is written.
        picture = m_current->tmpImage().copy();
    } else if (QImage* image = storedImage()) {
        picture = image->convertToFormat(QImage::Format_RGB32);
    } else {
        // The view's part of its top-level window: asking for the view's own
        // window id would turn it into a native window for good.
        QWidget* top = window();
        QScreen* screen = top->windowHandle() ? top->windowHandle()->screen() : QGuiApplication::primaryScreen();
        const QPoint at = mapTo(top, QPoint(0, 0));
        if (screen && isVisible())
            picture = screen->grabWindow(top->winId(), at.x(), at.y(), width(), height()).toImage();
        if (picture.isNull())
            picture = grab().toImage();
    }
    if (m_annotation && !m_annotation->isNull() && !picture.isNull()) {
        QPainter painter(&picture);
        painter.drawPixmap(0, 0, *m_annotation);
    }
    if (exact) {
        if (!picture.save(fileName))
            qWarning().nospace().noquote() << "CaptureLocImage, save file failed. fileName=" << fileName;
    } else if (!picture.save(fileName + ".jpg", "JPG")) {
        qWarning().nospace().noquote() << "CaptureLocImage, save jpg failed. fileName=" << fileName;
        if (!picture.save(fileName + ".png", "PNG"))
            qWarning().nospace().noquote() << "CaptureLocImage, save png failed. fileName=" << fileName;
    }
    return true;
}

void CameraView::OpenHisLocImage(const QString& directory)
{
    m_dlgImages->CleanItems();
    m_dlgImages->setModal(true);
    m_dlgImages->show();
    const QFileInfoList files = QDir(directory).entryInfoList(QStringList() << "*.jpg"
                                                                            << "*.png"
                                                                            << "*.tiff",
        QDir::Files, QDir::Time);
    for (const QFileInfo& file : files) {
        QImageReader reader(file.absoluteFilePath());
        reader.setScaledSize(QSize(128, 128));
        m_dlgImages->UpdateItem(file.fileName(), file.absoluteFilePath(), reader.read());
    }
}

void CameraView::UpdateHisimage(const QString& path, const QImage& thumbnail, bool needThumbnail)
{
    if (needThumbnail && (thumbnail.width() == 0 || thumbnail.height() == 0))
        return;
    const QString name = QFileInfo(path).fileName();
    if (name == "image")
        return;
    m_dlgImages->UpdateItem(name, path, thumbnail);
}

void CameraView::ShowImageDlg()
{
    m_dlgImages->show();
}

void CameraView::ShowaImage(const QString& path)
{
    if (!m_localImages) {
        if (m_client)
            m_client->ShowaRemImage(path);
        return;
    }
    ClearAnnotation();
    QImage image;
    if (!image.load(path))
        return;
    OnShowImage(image, false);
}

void CameraView::OnShowImage(QImage& image, bool)
{
    ClientDeviceStateManager* manager = ClientDeviceStateManager::GetInstance();
    const StateType state = manager->CurrentStateType();
    qDebug().nospace() << "CameraView::OnShowImage state is: " << int(state);
    if (state != ST_Image)
        return;
    qDebug().nospace() << "before set Image source size width is " << image.width() << " height is " << image.height();
    emit onSendPenColor();
    manager->SetProperty(PT_ImageData, ObjectValue(image), true);
}
