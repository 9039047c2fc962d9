#pragma once
// What a scan host implements to take pictures from the main window. The
// window only calls it and never owns it; the picture itself is exchanged as
// a file that the host names (MainWindow::CaptureImage).

class ITwainSink {
public:
    // The user pressed Scan. The result is not used.
    virtual bool ScanRequested() = 0;
    // The window is closing and no scan was asked for during its life. The
    // result is not used.
    virtual bool ScanCancelled() = 0;
    virtual ~ITwainSink() {}
};
