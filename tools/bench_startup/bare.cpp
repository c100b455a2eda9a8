// A bare QDialog of the given size, in a program that links Qt Widgets alone.
//   bench_startup_bare W H

#include "firstpaint.h"

#include <QApplication>
#include <QDialog>

#include <cstdlib>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.resize(argc > 2 ? std::atoi(argv[1]) : 800, argc > 2 ? std::atoi(argv[2]) : 600);
    dialog.setWindowFlags(Flags);
    FirstPaint watch(&dialog);
    dialog.show();
    return app.exec();
}
