#pragma once

// The texts a widget paints and the fonts it paints them in, as its painter hands them
// to the paint engine. A widget's font() says what it was given; this says what a user
// sees, after the style and its style sheets have had their say.

#include <QFont>
#include <QList>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QString>
#include <QWidget>

struct PaintedText {
    QString text;
    QFont font;
};

class TextRecordingEngine : public QPaintEngine
{
public:
    TextRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}

    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
    void drawTextItem(const QPointF&, const QTextItem& item) override { texts.append({item.text(), item.font()}); }
    Type type() const override { return QPaintEngine::User; }

    QList<PaintedText> texts;
};

// A device of the widget's size and resolution that keeps only the texts drawn on it.
class TextRecordingDevice : public QPaintDevice
{
public:
    explicit TextRecordingDevice(const QWidget* like) : like(like) {}

    QPaintEngine* paintEngine() const override { return &engine; }
    QList<PaintedText> texts() const { return engine.texts; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return like->width();
        case PdmHeight:
            return like->height();
        case PdmWidthMM:
            return like->widthMM();
        case PdmHeightMM:
            return like->heightMM();
        case PdmNumColors:
            return 0;
        case PdmDepth:
            return 32;
        case PdmDpiX:
            return like->logicalDpiX();
        case PdmDpiY:
            return like->logicalDpiY();
        case PdmPhysicalDpiX:
            return like->physicalDpiX();
        case PdmPhysicalDpiY:
            return like->physicalDpiY();
        case PdmDevicePixelRatio:
            return like->devicePixelRatio();
        case PdmDevicePixelRatioScaled:
            return int(like->devicePixelRatioF() * devicePixelRatioFScale());
        }
        return 0;
    }

private:
    const QWidget* like;
    mutable TextRecordingEngine engine;
};

// What `widget` and its children paint, in painting order.
inline QList<PaintedText> paintedTexts(QWidget* widget)
{
    TextRecordingDevice device(widget);
    widget->render(&device);
    return device.texts();
}
