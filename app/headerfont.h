#pragma once

class QFont;
class QHeaderView;

// Gives a header its font as painted, not only as set. A header paints its sections on
// its viewport, in the viewport's font, which the window-wide style sheet keeps plain
// whatever the header's own font; a header item's font only adds to it.
void setHeaderFont(QHeaderView* header, const QFont& font);
