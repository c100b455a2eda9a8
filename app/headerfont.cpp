/*
 * Puts one font on both a header and its viewport.
 */
#include "headerfont.h"

#include <QFont>
#include <QHeaderView>

void setHeaderFont(QHeaderView* header, const QFont& font)
{
    header->setFont(font);
    header->viewport()->setFont(font);
}
