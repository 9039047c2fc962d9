#pragma once
// What the camera shows: a document page on a desk (or the colour-bar test
// pattern) as the controls change it, the image shown in image state with the
// client's annotation strokes, the on-screen control view with its pointer,
// the film player, and a small on-screen display. Nothing is turned on the
// output: the camera reports its rotations and the client turns the picture.
// The picture is composed once per change into an RGB image and a YUV 4:2:0
// copy; each frame is that copy with the display and the pointer laid over it.
#include "DeviceStateManager.h"
#include "camoptions.h"
#include "campicture.h"

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTransform>
#include <QVector>
#include <cstdint>
#include <vector>

class QPainter;

struct SceneState {
    StateType state = ST_Video;
    PictureLook look; // zoom, brightness, mirror, negative of the live picture
    bool lamp = false;
    int imageRotation = 0; // image state, degrees, as the client turns it
    QImage shown; // image state: the image shown, at its own size
    QString shownName; // empty for a still of the live picture
    QImage stored; // the newest stored image (split view, picture-in-picture)
    unsigned filmProgress = 0, filmLength = 1, filmVolume = 0; // milliseconds, 0..100
    bool filmPlaying = false;
    QString filmName;
};

class CamScene {
public:
    static constexpr int MaxStrokePoints = 100000;
    // The control view's buttons, in the order they are drawn.
    enum Tile { TileNone = -1, TileLive, TileImage, TileFilm, TileCount };

    CamScene(const QSize& size, CamOptions::Picture kind);

    const QSize& Size() const { return m_size; }
    bool IsBars() const { return m_kind == CamOptions::Picture::Bars; }
    const SceneState& State() const { return m_state; }
    // A new state of what is shown; strokes are dropped when the image or the
    // state changes (the client drops its own then, too).
    void SetState(const SceneState& state);
    // Changes whenever the composed picture changes (not the overlays).
    quint64 Version() const { return m_version; }

    // An annotation pen event in image state: action 0 press, 2 move,
    // 1 release; the point is normalised (0..65535) over the picture as the
    // client shows it, turned by degrees, and is drawn on the upright image
    // where that content lies. False when it was not drawn.
    bool Pen(int action, int nx, int ny, int degrees, const QColor& color, int width);
    void EraseAll();
    int StrokePoints() const { return m_strokePoints; }
    // A pointer event in the control view, normalised over the output; the
    // tile a press landed on, or TileNone.
    Tile Pointer(int action, int nx, int ny);

    // One output picture, picture time `time` (frames at fps).
    void Fill(uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride, int64_t time, int fps);

    // The output as it stands, without the on-screen display; in image state
    // the shown image with its strokes, turned as the client shows it (what a
    // capture there stores).
    QImage Picture(int64_t time);
    // Image state: the shown image with its strokes, not turned.
    QImage ShownWithStrokes();
    // The live picture now, as the controls make it.
    QImage LiveStill(int64_t time);

    static const char* TileName(Tile tile);

private:
    struct Stroke {
        QColor color;
        int width;
        QVector<QPointF> points; // pixels of the shown image
    };

    void compose();
    void ensureComposed();
    QImage live();
    QImage liveAt(int64_t time);
    void drawImageState(QImage& out);
    void drawControlView(QImage& out);
    void drawFilm(QImage& out);
    void drawStored(QPainter& p, const QRectF& box) const;
    void drawStroke(QPainter& p, const Stroke& s, int from) const;
    void convertRect(const QRect& rect);
    QString displayText(int64_t time, int fps) const;

    QSize m_size;
    CamOptions::Picture m_kind;
    SceneState m_state;
    QImage m_page; // the page on the desk, drawn once
    QImage m_live; // the page as the controls make it
    PictureLook m_liveLook;
    bool m_liveLamp = false;
    QImage m_frozen; // the live picture when freeze began
    PictureLook m_frozenLook;
    int64_t m_frozenTime = 0;
    int64_t m_time = 0; // picture time of the last frame
    QImage m_rgb; // the composed picture
    std::vector<uint8_t> m_y, m_u, m_v;
    bool m_composed = false;
    QRect m_dirty;
    quint64 m_version = 1;
    QTransform m_imageToOutput;
    QVector<Stroke> m_strokes;
    bool m_strokeOpen = false;
    int m_strokePoints = 0;
    QRect m_tiles[TileCount];
    QPointF m_pointer;
    bool m_pointerShown = false, m_pointerDown = false;
    QImage m_cursor[2];
};
