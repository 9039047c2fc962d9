#pragma once
// Every icon resource the product names, with the pixel size it is drawn for.
#include <QSize>
#include <QVector>

struct IconSpec {
    const char* path;
    QSize size;
};

inline const QVector<IconSpec>& productIcons()
{
    static const QSize tool(32, 32);
    static const QVector<IconSpec> icons = {
        {":/items/device_free", {100, 100}},
        {":/items/device_busy", {100, 100}},
        {":/app/app_icon", {128, 128}},
        {":/tools/app_setting", tool},
        {":/tools/app_scan", tool},
        {":/tools/app_exit", tool},
        {":/tools/video_camera", tool},
        {":/tools/video", tool},
        {":/tools/image", tool},
        {":/tools/adapt_win", tool},
        {":/tools/adapt_img", tool},
        {":/tools/record", tool},
        {":/tools/record_begin", tool},
        {":/tools/record_pause", tool},
        {":/tools/record_stop", tool},
        {":/tools/save", tool},
        {":/tools/capture", tool},
        {":/tools/thumbnail", tool},
        {":/tools/screen_compared", tool},
        {":/tools/freeze", tool},
        {":/tools/zoom_in", tool},
        {":/tools/zoom_out", tool},
        {":/tools/focus_far", tool},
        {":/tools/focus_near", tool},
        {":/tools/focus_auto", tool},
        {":/tools/lamp", tool},
        {":/tools/light_add", tool},
        {":/tools/light_sub", tool},
        {":/tools/rotate", tool},
        {":/tools/exit", tool},
        {":/tools/mirror", tool},
        {":/tools/positive_negative", tool},
        {":/tools/pencil", tool},
        {":/tools/erase_box", tool},
        {":/tools/erase_all", tool},
        {":/tools/colour_red", tool},
        {":/tools/colour_blue", tool},
        {":/tools/colour_yellow", tool},
        {":/tools/brush_thin", tool},
        {":/tools/brush_middle", tool},
        {":/tools/brush_strong", tool},
        {":/tools/redPen", {64, 64}},
        {":/tools/yellowPen", {64, 64}},
        {":/tools/bluePen", {64, 64}},
        {":/tools/play_valid", {50, 50}},
        {":/tools/pause_valide", {50, 50}},
        {":/tools/volume_valid", {50, 50}},
        {":/tools/volume_close", {50, 50}},
    };
    return icons;
}
