#pragma once
// Pictures of widgets for a person to look at (brevant-shots, widgetshots).
#include <QDir>
#include <QTest>
#include <QTextStream>
#include <QWidget>

namespace devsupport {

// Shows w, waits until it is on screen and saves its picture as dir/name;
// prints the path, or on stderr that it could not be written. Leaves w
// hidden, not closed: closing some dialogs asks a question.
inline bool SaveWidgetPicture(QWidget& w, const QString& dir, const QString& name)
{
    w.show();
    if (!QTest::qWaitForWindowExposed(&w))
        return false;
    QTest::qWait(100);
    const QString path = QDir(dir).filePath(name);
    const bool ok = w.grab().save(path);
    QTextStream(ok ? stdout : stderr) << (ok ? "" : "cannot write ") << path << "\n";
    w.hide();
    return ok;
}

} // namespace devsupport
