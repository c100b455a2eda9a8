// Draws the application's pictures: the edition logos and icons and the unit
// pictures that the pairing and upgrade pages show. Every picture is drawn at
// the size of the label that shows it, on a transparent background.
//
// Usage: drawimages <source tree root>

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <cmath>
#include <functional>

namespace {

// Draws pictures in code with QPainter and writes them as PNG files below the directory named on
// the command line. Each picture function makes a transparent canvas, places its parts in fixed or
// size-derived pixel coordinates from back to front, and returns the image; main hands it to save,
// which writes it and prints its name and size. The part helpers bracket their pen, brush and
// transform changes with save and restore, so a caller can mix them freely with its own drawing.
// Order matters within a picture, because later parts cover earlier ones.
const QColor kInk(0x33, 0x38, 0x40);
const QColor kCaption(0x4a, 0x4f, 0x57);
// Shared by the pinhole rings and the arrows, so the part the user has to press and the pointer to
// it keep the same red.
const QColor kHighlight(0xe5, 0x39, 0x35);
const QColor kPanelText(0xd8, 0xdd, 0xe3);

// Sizes are in pixels, not points, so the text keeps its proportion to the drawn parts whatever
// resolution the platform reports.
QFont font(int pixels, bool bold = false)
{
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// Draws `s` inside `box`. Word wrap is added to whatever alignment is passed, and a newline in `s`
// also breaks the line. Text that does not fit is clipped at the box, so a longer caption needs a
// larger box or a smaller font.
void text(QPainter& p, const QRectF& box, const QString& s, int pixels, bool bold, const QColor& colour,
          int flags = Qt::AlignCenter)
{
    p.save();
    p.setFont(font(pixels, bold));
    p.setPen(colour);
    p.drawText(box, flags | Qt::TextWordWrap, s);
    p.restore();
}

// A unit's housing: a rounded box with a soft left-to-right shading.
void housing(QPainter& p, const QRectF& r, const QColor& base, qreal radius = 8)
{
    p.save();
    // The gradient is given in the painter's coordinates, not relative to the shape, so it has to
    // run between this box's own corners.
    QLinearGradient g(r.topLeft(), r.topRight());
    g.setColorAt(0.0, base.lighter(140));
    g.setColorAt(0.45, base);
    g.setColorAt(1.0, base.darker(135));
    p.setPen(QPen(base.darker(220), 1.2));
    p.setBrush(g);
    p.drawRoundedRect(r, radius, radius);
    // A thin light line along the top edge.
    p.setPen(QPen(QColor(255, 255, 255, 60), 1));
    // The line stops one radius short of each side, where the corners start to curve. The border
    // is 1.2 wide and reaches 0.6 inside the box; this line covers 1.0 to 2.0 below the top, so
    // the two do not touch.
    p.drawLine(QPointF(r.left() + radius, r.top() + 1.5), QPointF(r.right() - radius, r.top() + 1.5));
    p.restore();
}

// A whip antenna standing on `foot`, tilted by `degrees` from upright.
void antenna(QPainter& p, const QPointF& foot, qreal length, qreal degrees)
{
    p.save();
    // Moving the origin to the foot before rotating makes the foot the pivot. Everything below is
    // then drawn upwards, at negative y. Positive degrees turn clockwise: -12 leans left, 12 leans
    // right.
    p.translate(foot);
    p.rotate(degrees);
    QLinearGradient g(-3, 0, 3, 0);
    g.setColorAt(0, QColor(0x55, 0x5a, 0x62));
    g.setColorAt(1, QColor(0x1e, 0x21, 0x26));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(-3, -length, 6, length), 3, 3);
    // The collar is 8 wide against the rod's 6 and is painted second, so it hides the rod's lower
    // end.
    p.setBrush(QColor(0x8a, 0x90, 0x98));
    p.drawRect(QRectF(-4, -6, 8, 6));
    p.restore();
}

// A round socket built from three concentric discs, largest first. With r = 10 the metal ring has
// radius 10, the dark opening 5.5 and the centre contact 1.6. The gradient's centre sits up and to
// the left by a third of r, which puts the shine there.
void bnc(QPainter& p, const QPointF& c, qreal r)
{
    p.save();
    QRadialGradient g(c - QPointF(r / 3, r / 3), r * 1.4);
    g.setColorAt(0, QColor(0xf2, 0xf3, 0xf5));
    g.setColorAt(1, QColor(0x8d, 0x93, 0x9b));
    p.setPen(QPen(QColor(0x5c, 0x61, 0x68), 1));
    p.setBrush(g);
    p.drawEllipse(c, r, r);
    p.setBrush(QColor(0x22, 0x25, 0x2a));
    p.drawEllipse(c, r * 0.55, r * 0.55);
    p.setBrush(QColor(0xd9, 0xb4, 0x4a));
    p.setPen(Qt::NoPen);
    p.drawEllipse(c, r * 0.16, r * 0.16);
    p.restore();
}

// A socket outline with its two lower corners cut off. The cut depends on the height alone: for 35
// x 13 it is 5.85, which leaves a bottom edge of 23.3. The width must stay above twice the cut, or
// the bottom corners cross over.
void hdmiPort(QPainter& p, const QRectF& r)
{
    p.save();
    QPolygonF outline;
    const qreal cut = r.height() * 0.45;
    outline << r.topLeft() << r.topRight() << QPointF(r.right(), r.bottom() - cut)
            << QPointF(r.right() - cut, r.bottom()) << QPointF(r.left() + cut, r.bottom())
            << QPointF(r.left(), r.bottom() - cut);
    p.setPen(QPen(QColor(0xb8, 0xbd, 0xc4), 1.4));
    p.setBrush(QColor(0x16, 0x18, 0x1c));
    p.drawPolygon(outline);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x6b, 0x71, 0x79));
    p.drawRect(QRectF(r.left() + 3, r.top() + 2.5, r.width() - 6, r.height() * 0.28));
    p.restore();
}

// The light tongue is inset 3 on each side and placed by fractions of the height: in a 20 x 9 port
// it is 14 wide and 2.7 high. A port has to be wider than 6 to show one.
void usbPort(QPainter& p, const QRectF& r)
{
    p.save();
    p.setPen(QPen(QColor(0xb8, 0xbd, 0xc4), 1.4));
    p.setBrush(QColor(0x16, 0x18, 0x1c));
    p.drawRoundedRect(r, 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf0, 0xf0, 0xf0));
    p.drawRect(QRectF(r.left() + 3, r.top() + r.height() * 0.25, r.width() - 6, r.height() * 0.3));
    p.restore();
}

// A recessed button reached with a paper clip; highlighted ones get a red ring.
void pinhole(QPainter& p, const QPointF& c, bool highlight)
{
    p.save();
    if (highlight) {
        p.setBrush(Qt::NoBrush);
        // A wide translucent halo goes under a solid ring. With their pens they reach 12 and 8.1
        // from the centre, which is what the arrow tips in the pictures are placed against.
        p.setPen(QPen(QColor(kHighlight.red(), kHighlight.green(), kHighlight.blue(), 90), 2));
        p.drawEllipse(c, 11, 11);
        p.setPen(QPen(kHighlight, 2.2));
        p.drawEllipse(c, 7, 7);
    }
    p.setPen(QPen(QColor(0x8a, 0x90, 0x98), 1));
    p.setBrush(QColor(0x0c, 0x0d, 0x10));
    p.drawEllipse(c, 2.8, 2.8);
    p.restore();
}

// The glow has a fixed radius of 5: brightest in the centre, the plain colour at 2.5, then fading
// to the same colour at zero alpha, so it blends into the housing without an edge.
void led(QPainter& p, const QPointF& c, const QColor& colour)
{
    p.save();
    QRadialGradient g(c, 5);
    g.setColorAt(0, colour.lighter(160));
    g.setColorAt(0.5, colour);
    g.setColorAt(1, QColor(colour.red(), colour.green(), colour.blue(), 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c, 5, 5);
    p.restore();
}

// The panel and its text share the same box, so `pixels` has to suit the box's height; the text is
// always bold and centred.
void screen(QPainter& p, const QRectF& r, const QString& s, int pixels)
{
    p.save();
    p.setPen(QPen(QColor(0x0b, 0x0c, 0x0e), 1));
    p.setBrush(QColor(0x10, 0x23, 0x33));
    p.drawRoundedRect(r, 2, 2);
    p.restore();
    text(p, r, s, pixels, true, QColor(0x8f, 0xe3, 0xff));
}

// The tip lands exactly on `to`. The other two corners of the head lie 6 back from it, 0.5 radians
// to either side of the shaft: an arrow pointing right has them at about (-5.3, -2.9) and (-5.3,
// 2.9) from the tip.
void arrow(QPainter& p, const QPointF& from, const QPointF& to, const QColor& colour)
{
    p.save();
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(from, to);
    const qreal angle = std::atan2(to.y() - from.y(), to.x() - from.x());
    const qreal head = 6;
    QPolygonF tip;
    tip << to << to - QPointF(head * std::cos(angle - 0.5), head * std::sin(angle - 0.5))
        << to - QPointF(head * std::cos(angle + 0.5), head * std::sin(angle + 0.5));
    p.setBrush(colour);
    p.drawPolygon(tip);
    p.restore();
}

// A paper clip lying on its side: an outer loop round to the right, a left bend
// and an inner loop, both wire ends at the left.
void paperClip(QPainter& p, const QRectF& r)
{
    p.save();
    const qreal h = r.height();
    const qreal l = r.left();
    const qreal t = r.top();
    const qreal w = r.width();
    QPainterPath path;
    // One continuous stroke. Each straight piece ends exactly where the next arc begins; if they
    // differed, arcTo would join them with an extra line. For the 66 x 20 box at (18, 228) the
    // wire starts at x = 37.8 and turns at x = 74.
    path.moveTo(l + w * 0.3, t);
    path.lineTo(l + w - h * 0.5, t);
    // Angles count from three o'clock, 90 being the top, and a negative sweep runs clockwise. This
    // half circle therefore goes from the top edge round the right to the bottom edge.
    path.arcTo(QRectF(l + w - h, t, h, h), 90, -180);
    path.lineTo(l + h * 0.4, t + h);
    path.arcTo(QRectF(l, t + h * 0.2, h * 0.8, h * 0.8), 270, -180);
    path.lineTo(l + w - h * 0.6, t + h * 0.2);
    // The inner bend is 0.6 of the height across and starts 0.2 down, so it ends at 0.8, the
    // height of the last straight piece. For a height of 20 that is 12 across, from 4 to 16.
    path.arcTo(QRectF(l + w - h * 0.9, t + h * 0.2, h * 0.6, h * 0.6), 90, -180);
    path.lineTo(l + w * 0.38, t + h * 0.8);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x7d, 0x85, 0x90), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
    p.restore();
}

// `plugTop` is the middle of the plug's upper edge. The plug takes 7 and the grip 20, so the cable
// starts 27 below it; `length` counts only the cable's drop from there, and the cable ends 18 to
// the right.
void usbCable(QPainter& p, const QPointF& plugTop, qreal length)
{
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xc9, 0xcd, 0xd2));
    p.drawRect(QRectF(plugTop.x() - 5, plugTop.y(), 10, 7));
    p.setBrush(QColor(0x2b, 0x2e, 0x33));
    p.drawRoundedRect(QRectF(plugTop.x() - 7, plugTop.y() + 7, 14, 20), 3, 3);
    p.setPen(QPen(QColor(0x2b, 0x2e, 0x33), 4, Qt::SolidLine, Qt::RoundCap));
    QPainterPath cable;
    cable.moveTo(plugTop + QPointF(0, 27));
    cable.cubicTo(plugTop + QPointF(0, 27 + length * 0.5), plugTop + QPointF(18, 27 + length * 0.6),
                  plugTop + QPointF(18, 27 + length));
    p.setBrush(Qt::NoBrush);
    p.drawPath(cable);
    p.restore();
}

QImage canvas(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it must be cleared before anything is painted on it.
    image.fill(Qt::transparent);
    return image;
}

// ---------------------------------------------------------------- unit pictures

// The two first-generation receivers lie on top of each other on the pairing
// page, so both are drawn with the same outline and no text outside the housing.
QImage firstGenReceiver(bool hdmi)
{
    QImage image = canvas(111, 191);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The antennas come before the housing, which then covers the lowest 2 pixels of their feet
    // (46 against the housing's top at 44). Their feet at 30 and 81 lie evenly about the housing's
    // middle at 55.5.
    antenna(p, QPointF(30, 46), 38, -12);
    antenna(p, QPointF(81, 46), 38, 12);
    const QRectF body(14, 44, 83, 140);
    housing(p, body, QColor(0x3b, 0x40, 0x47));
    screen(p, QRectF(24, 56, 63, 28), QStringLiteral("RX"), 14);
    led(p, QPointF(30, 100), QColor(0x3c, 0xd0, 0x5a));
    text(p, QRectF(38, 93, 30, 14), QStringLiteral("LINK"), 8, false, kPanelText, Qt::AlignLeft | Qt::AlignVCenter);
    p.setPen(QPen(QColor(0x16, 0x18, 0x1c), 1));
    p.setBrush(QColor(0x9a, 0xa0, 0xa8));
    p.drawEllipse(QPointF(80, 100), 6.5, 6.5);
    text(p, QRectF(70, 107, 20, 12), QStringLiteral("OK"), 8, true, kPanelText);
    // Only the sockets and the two captions below them depend on `hdmi`. Either choice is centred
    // on 55.5: the single port spans 38 to 73, and the pair sits at 38 and 73.
    if (hdmi) {
        hdmiPort(p, QRectF(38, 134, 35, 13));
        text(p, QRectF(14, 152, 83, 14), QStringLiteral("HDMI OUT"), 9, true, kPanelText);
    } else {
        bnc(p, QPointF(38, 140), 9);
        bnc(p, QPointF(73, 140), 9);
        text(p, QRectF(14, 152, 83, 14), QStringLiteral("SDI OUT"), 9, true, kPanelText);
    }
    text(p, QRectF(14, 166, 83, 12), hdmi ? QStringLiteral("HDMI RX") : QStringLiteral("SDI RX"), 8, false,
         QColor(0x9a, 0xa0, 0xa8));
    return image;
}

// A narrow transmitter with its pairing pinhole; `thirdGen` selects the newer housing.
QImage transmitterPairing(bool thirdGen)
{
    QImage image = canvas(101, 301);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The arrow is placed from this point as well as the pinhole, so moving the hole moves both;
    // the caption under it has its own coordinates.
    const QPointF hole(50, thirdGen ? 150 : 124);
    if (thirdGen) {
        const QRectF body(16, 40, 69, 170);
        housing(p, body, QColor(0x27, 0x2b, 0x31), 14);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1e, 0x88, 0xe5));
        // The stripe has square ends and the full width of the housing. It fits because the
        // rounded corners end at y = 54, above the stripe's top at 62.
        p.drawRect(QRectF(16, 62, 69, 4));
        screen(p, QRectF(27, 76, 47, 24), QStringLiteral("TX"), 13);
        led(p, QPointF(50, 114), QColor(0x1e, 0x88, 0xe5));
        pinhole(p, hole, true);
        text(p, QRectF(16, 161, 69, 12), QStringLiteral("RESET"), 9, true, kPanelText);
        usbPort(p, QRectF(40, 184, 20, 9));
        text(p, QRectF(16, 194, 69, 12), QStringLiteral("USB"), 8, false, kPanelText);
    } else {
        antenna(p, QPointF(50, 57), 44, 0);
        const QRectF body(18, 55, 65, 150);
        housing(p, body, QColor(0x2f, 0x3a, 0x4a));
        text(p, QRectF(18, 64, 65, 18), QStringLiteral("TX"), 15, true, kPanelText);
        led(p, QPointF(50, 96), QColor(0x3c, 0xd0, 0x5a));
        pinhole(p, hole, true);
        text(p, QRectF(18, 135, 65, 12), QStringLiteral("PAIR"), 9, true, kPanelText);
        bnc(p, QPointF(50, 176), 10);
        text(p, QRectF(18, 188, 65, 12), QStringLiteral("SDI IN"), 8, false, kPanelText);
    }
    paperClip(p, QRectF(18, 228, 66, 20));
    // The tip is about 9.5 from the hole's centre, between the red ring and the halo. The tail is
    // at x = 96, clear of both housings, whose right edges are at 85 and 83, and inside the 101
    // wide canvas.
    arrow(p, hole + QPointF(46, thirdGen ? 40 : 52), hole + QPointF(9, 3), kHighlight);
    text(p, QRectF(0, 254, 101, 44),
         thirdGen ? QStringLiteral("Press RESET\nfor 1 second") : QStringLiteral("Press PAIR\nwith a paper clip"),
         10, true, kCaption);
    return image;
}

// One layout for two sizes. Horizontal places are measured from the middle or the housing,
// vertical ones from the housing's top, and the caption from the canvas's bottom edge. `narrow`
// picks the housing size, the number of antennas, the cable length and the arrow's start; `w` and
// `h` have to suit it.
QImage transmitterUpdate(int w, int h, bool narrow)
{
    QImage image = canvas(w, h);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal cx = w / 2.0;
    const qreal bodyW = narrow ? 81 : 111;
    const qreal bodyTop = 60;
    const qreal bodyH = narrow ? 200 : 190;
    if (narrow) {
        antenna(p, QPointF(cx, bodyTop + 2), 48, 0);
    } else {
        antenna(p, QPointF(cx - 30, bodyTop + 2), 46, -10);
        antenna(p, QPointF(cx + 30, bodyTop + 2), 46, 10);
    }
    const QRectF body(cx - bodyW / 2, bodyTop, bodyW, bodyH);
    housing(p, body, QColor(0x2f, 0x3a, 0x4a));
    screen(p, QRectF(cx - bodyW / 2 + 12, bodyTop + 12, bodyW - 24, 28), QStringLiteral("TX"), 15);
    led(p, QPointF(cx - bodyW / 2 + 18, bodyTop + 56), QColor(0xff, 0xa0, 0x1a));
    text(p, QRectF(cx - bodyW / 2 + 26, bodyTop + 49, 50, 14), QStringLiteral("POWER"), 8, false, kPanelText,
         Qt::AlignLeft | Qt::AlignVCenter);
    const QPointF hole(cx, bodyTop + 92);
    pinhole(p, hole, true);
    text(p, QRectF(body.left(), bodyTop + 103, bodyW, 12), QStringLiteral("RESET"), 9, true, kPanelText);
    bnc(p, QPointF(cx, bodyTop + 140), 11);
    text(p, QRectF(body.left(), bodyTop + 153, bodyW, 12), QStringLiteral("SDI IN"), 8, false, kPanelText);
    usbPort(p, QRectF(cx - 10, bodyTop + bodyH - 20, 20, 9));
    usbCable(p, QPointF(cx, bodyTop + bodyH + 2), narrow ? 26 : 20);
    // The arrow starts beside the housing, so the canvas must be wide enough for it: x = 111 + 22
    // = 133 of 141 when narrow, 156 + 30 = 186 of 201 otherwise.
    arrow(p, QPointF(body.right() + (narrow ? 22 : 30), hole.y() - 26), hole + QPointF(9, -6), kHighlight);
    // Tied to `h` rather than to the cable above it. In the 381 high picture the box starts at 327
    // and the cable ends at 60 + 200 + 2 + 27 + 26 = 315; a lower `h` or a longer cable uses up
    // that gap.
    text(p, QRectF(0, h - 54, w, 50), QStringLiteral("Hold RESET while\npowering the unit on"), 11, true, kCaption);
    return image;
}

QImage receiverUpdate()
{
    QImage image = canvas(451, 171);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF body(20, 22, 411, 96);
    housing(p, body, QColor(0x3b, 0x40, 0x47), 10);
    screen(p, QRectF(38, 36, 96, 44), QStringLiteral("RX"), 18);
    led(p, QPointF(46, 98), QColor(0x3c, 0xd0, 0x5a));
    text(p, QRectF(54, 91, 60, 14), QStringLiteral("LINK"), 8, false, kPanelText, Qt::AlignLeft | Qt::AlignVCenter);
    // Sockets and buttons share this centre line and their captions share one top edge. Each
    // caption box is centred over its part by hand, for example 315 + 25 = 340 for the pinhole, so
    // a part and its caption have to be moved together.
    const qreal row = 78;
    const qreal captionTop = 40;
    bnc(p, QPointF(175, row), 13);
    bnc(p, QPointF(220, row), 13);
    text(p, QRectF(150, captionTop, 96, 14), QStringLiteral("SDI OUT"), 9, true, kPanelText);
    usbPort(p, QRectF(272, row - 6, 24, 11));
    text(p, QRectF(259, captionTop, 50, 14), QStringLiteral("USB"), 9, true, kPanelText);
    const QPointF hole(340, row);
    pinhole(p, hole, true);
    text(p, QRectF(315, captionTop, 50, 14), QStringLiteral("RESET"), 9, true, kPanelText);
    p.setPen(QPen(QColor(0x16, 0x18, 0x1c), 1));
    p.setBrush(QColor(0x9a, 0xa0, 0xa8));
    p.drawEllipse(QPointF(396, row), 10, 10);
    p.setPen(QPen(QColor(0x30, 0x33, 0x38), 1.6, Qt::SolidLine, Qt::RoundCap));
    // drawArc takes sixteenths of a degree, counted anticlockwise from three o'clock. Starting at
    // 120 and sweeping 300 ends at 60, which leaves a 60 degree gap at the top for the short
    // upright line of the power symbol.
    p.drawArc(QRectF(390, row - 6, 12, 12), 120 * 16, 300 * 16);
    p.drawLine(QPointF(396, row - 8), QPointF(396, row - 1));
    text(p, QRectF(371, captionTop, 50, 14), QStringLiteral("POWER"), 9, true, kPanelText);
    // The arrow comes from below the housing, whose bottom edge is at 118, and ends at the rim of
    // the pinhole's halo. It starts at x = 368 to stay right of the caption, whose box ends at
    // 350.
    arrow(p, QPointF(368, 146), hole + QPointF(5, 11), kHighlight);
    text(p, QRectF(20, 126, 330, 40), QStringLiteral("Hold RESET while you power cycle the receiver"), 12, true,
         kCaption, Qt::AlignLeft | Qt::AlignVCenter);
    return image;
}


// ---------------------------------------------------------------- edition marks

void vireoMark(QPainter& p, const QRectF& r)
{
    p.save();
    // Both directions scale with the width alone, so the box has to be square for the mark to fill
    // it as intended.
    const qreal s = r.width();
    const QPointF o = r.topLeft();
    p.setPen(QPen(QColor(0x0a, 0x9c, 0x9c), s * 0.16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(o + QPointF(s * 0.14, s * 0.22), o + QPointF(s * 0.5, s * 0.82));
    p.setPen(QPen(QColor(0x1f, 0x3b, 0x57), s * 0.16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(o + QPointF(s * 0.5, s * 0.82), o + QPointF(s * 0.86, s * 0.22));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf5, 0xa6, 0x23));
    // The dot's radius of 0.1 exceeds half the stroke's width, 0.08, so it fully covers the
    // stroke's round end.
    p.drawEllipse(o + QPointF(s * 0.86, s * 0.22), s * 0.1, s * 0.1);
    p.restore();
}

void pyloMark(QPainter& p, const QRectF& r)
{
    p.save();
    const QColor orange(0xf0, 0x7a, 0x1a);
    const QPointF c(r.left() + r.width() * 0.32, r.center().y() + r.height() * 0.12);
    p.setPen(Qt::NoPen);
    p.setBrush(orange);
    p.drawEllipse(c, r.width() * 0.11, r.width() * 0.11);
    p.setBrush(Qt::NoBrush);
    for (int i = 1; i <= 3; ++i) {
        // The radii are 0.30, 0.48 and 0.66 of the width, and each arc covers 40 degrees either
        // side of three o'clock. Measured from the dot at 0.32, the outer one with its pen reaches
        // 1.02 widths, slightly past the box, so callers need a margin around it.
        const qreal rad = r.width() * (0.12 + 0.18 * i);
        p.setPen(QPen(i == 3 ? QColor(0x3a, 0x3f, 0x46) : orange, r.width() * 0.085, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(c.x() - rad, c.y() - rad, rad * 2, rad * 2), -40 * 16, 80 * 16);
    }
    p.restore();
}

void kmrMark(QPainter& p, const QRectF& r)
{
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xb3, 0x1b, 0x2c));
    p.drawRoundedRect(r, r.width() * 0.18, r.width() * 0.18);
    p.setPen(QPen(Qt::white, r.width() * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF o = r.topLeft();
    const qreal s = r.width();
    p.drawLine(o + QPointF(s * 0.3, s * 0.24), o + QPointF(s * 0.3, s * 0.76));
    p.drawLine(o + QPointF(s * 0.72, s * 0.24), o + QPointF(s * 0.34, s * 0.52));
    // This stroke starts on the one above it, which passes through about (0.44, 0.45), so the two
    // join without a gap.
    p.drawLine(o + QPointF(s * 0.44, s * 0.45), o + QPointF(s * 0.74, s * 0.76));
    p.restore();
}

// Places any mark in a 60 x 60 square on the left, with the word and the tagline to its right. The
// mark is passed as a function, so a new edition needs only its own drawing function and colours.
QImage logo(const std::function<void(QPainter&, const QRectF&)>& mark, const QString& word, const QColor& wordColour,
            const QString& tagline)
{
    QImage image = canvas(251, 91);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    mark(p, QRectF(8, 16, 60, 60));
    // The word is drawn directly because text() has no way to set letter spacing; 96 percent sets
    // the letters slightly closer. It does not wrap, so it has to fit the 170 wide box on one
    // line.
    QFont f = font(44, true);
    f.setLetterSpacing(QFont::PercentageSpacing, 96);
    p.setFont(f);
    p.setPen(wordColour);
    p.drawText(QRectF(78, 10, 170, 54), Qt::AlignLeft | Qt::AlignVCenter, word);
    text(p, QRectF(80, 60, 168, 18), tagline, 12, false, kCaption, Qt::AlignLeft | Qt::AlignVCenter);
    return image;
}

QImage icon(const std::function<void(QPainter&, const QRectF&)>& mark, const QColor& tile)
{
    QImage image = canvas(64, 64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // A default-constructed QColor is invalid and means no tile. kmrMark uses that because it
    // paints its own background; it then gets 58 of the 64 pixels instead of 44.
    if (tile.isValid()) {
        p.setPen(QPen(QColor(0, 0, 0, 40), 1));
        p.setBrush(tile);
        // The half-pixel offset puts the 1 wide border exactly on whole pixels, which keeps its
        // straight sides sharp.
        p.drawRoundedRect(QRectF(2.5, 2.5, 59, 59), 12, 12);
        mark(p, QRectF(10, 10, 44, 44));
    } else {
        mark(p, QRectF(3, 3, 58, 58));
    }
    return image;
}

bool save(const QImage& image, const QDir& root, const QString& relative, QTextStream& out)
{
    const QString path = root.filePath(relative);
    // QImage::save does not create directories. The result is not checked here, since a directory
    // that could not be made shows up as a failed save on the next line.
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, "PNG")) {
        out << "cannot write " << path << '\n';
        return false;
    }
    out << relative << ' ' << image.width() << 'x' << image.height() << '\n';
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Fonts need a QGuiApplication, even when painting on a QImage, so it must exist before the
    // first picture is drawn.
    QGuiApplication app(argc, argv);
    QTextStream out(stdout);
    if (argc != 2) {
        out << "usage: drawimages <source tree root>\n";
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    const QString images = QStringLiteral("myresources/Images/");
    // With &= each save still runs after an earlier one has failed, so one run reports every file
    // that cannot be written. The exit code is then 1; a wrong argument count gives 2.
    bool ok = true;
    ok &= save(firstGenReceiver(false), root, images + QStringLiteral("sdi_rx_pairing.png"), out);
    ok &= save(firstGenReceiver(true), root, images + QStringLiteral("hdmi_rx_pairing.png"), out);
    ok &= save(transmitterPairing(false), root, images + QStringLiteral("sdi_2k_tx_pairing.png"), out);
    ok &= save(transmitterPairing(true), root, images + QStringLiteral("sdi_hdmi_3rdgen_tx_pairing.png"), out);
    // Size and flag belong together. The wide layout on this 141 wide canvas would start its arrow
    // at x = 156, outside the picture.
    ok &= save(transmitterUpdate(141, 381, true), root, images + QStringLiteral("sdi_2k_tx_update.png"), out);
    ok &= save(transmitterUpdate(201, 351, false), root, images + QStringLiteral("sdi_tx_update.png"), out);
    ok &= save(receiverUpdate(), root, images + QStringLiteral("sdi_rx_update.png"), out);

    ok &= save(logo(vireoMark, QStringLiteral("vireo"), QColor(0x1f, 0x3b, 0x57), QStringLiteral("wireless video links")),
               root, QStringLiteral("myresources/vireo_logo.png"), out);
    ok &= save(logo(pyloMark, QStringLiteral("PYLO"), QColor(0x3a, 0x3f, 0x46), QStringLiteral("wireless HD video")),
               root, QStringLiteral("myresources/pylo_logo.png"), out);
    ok &= save(logo(kmrMark, QStringLiteral("KMR"), QColor(0xb3, 0x1b, 0x2c), QStringLiteral("video transmission")),
               root, QStringLiteral("myresources/kmr_logo.png"), out);

    ok &= save(icon(vireoMark, QColor(0xf4, 0xf7, 0xf9)), root, QStringLiteral("icons/Images/vireo_icon.png"), out);
    ok &= save(icon(pyloMark, QColor(0xf4, 0xf7, 0xf9)), root, QStringLiteral("icons/Images/pylo_icon.png"), out);
    ok &= save(icon(kmrMark, QColor()), root, QStringLiteral("icons/Images/kmr_icon.png"), out);
    return ok ? 0 : 1;
}
