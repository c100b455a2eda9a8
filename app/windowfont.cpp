#include "windowfont.h"

#include <QApplication>
#include <QFont>

void useWindowFontFamily()
{
    QFont font = QApplication::font();
    if (font.family() == QLatin1String("Arial"))
        return;  // a font change is sent to every widget there is
    font.setFamily(QStringLiteral("Arial"));
    QApplication::setFont(font);
}
