// The widgets of the media service library and the icon set, one executable.
#include "testsupport.h"

#include <QApplication>

int runSurfaceTests(int argc, char** argv);
int runSourceDialogTests(int argc, char** argv);
int runIconTests(int argc, char** argv);

int main(int argc, char** argv)
{
    testsupport::IsolatedEnvironment isolatedEnvironment;
    QApplication app(argc, argv);
    int failed = 0;
    failed |= runSurfaceTests(argc, argv);
    failed |= runSourceDialogTests(argc, argv);
    failed |= runIconTests(argc, argv);
    return failed;
}
