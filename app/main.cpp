#include "host/linkbinding.h"
#include "updatesdialog.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The worker reaches the wireless chip of the newest models through the library.
    bindLinkLibrary();
    int result;
    {
        updatesdialog window;
        window.show();
        result = app.exec();
    }
    return result;
}
