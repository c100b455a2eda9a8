#include "versionorder.h"

#include <limits>

namespace {

// Reads a dotted version one part at a time, straight from the text: an outside text
// may hold millions of dots, so no list of parts is ever built. A part's value is what
// QString::toULongLong gives the trimmed part (an optional '+' and decimal digits;
// anything else is 0), except that a number past the largest value stays there.
class PartReader
{
public:
    explicit PartReader(const QString& text)
        : at(text.constData())
        , end(text.constData() + text.size())
    {
    }

    // A text has one part more than it has dots; after the last, parts read as 0.
    bool atEnd() const { return done; }

    qulonglong next()
    {
        if (done)
            return 0;
        const QChar* p = at;
        skipSpace(p);
        if (p != end && *p == QLatin1Char('+'))
            ++p;
        const QChar* digits = p;
        qulonglong value = 0;
        for (; p != end && p->unicode() >= '0' && p->unicode() <= '9'; ++p) {
            const unsigned digit = p->unicode() - '0';
            value = value > (Largest - digit) / 10 ? Largest : value * 10 + digit;
        }
        bool number = p != digits;
        skipSpace(p);
        if (p != end && *p != QLatin1Char('.')) {
            number = false;
            while (p != end && *p != QLatin1Char('.'))
                ++p;
        }
        done = p == end;
        at = done ? p : p + 1;
        return number ? value : 0;
    }

private:
    static constexpr qulonglong Largest = std::numeric_limits<qulonglong>::max();

    void skipSpace(const QChar*& p) const
    {
        while (p != end && *p != QLatin1Char('.') && p->isSpace())
            ++p;
    }

    const QChar* at;
    const QChar* end;
    bool done = false;
};

} // namespace

int compareVersions(const QString& a, const QString& b)
{
    PartReader left(a);
    PartReader right(b);
    while (!left.atEnd() || !right.atEnd()) {
        const qulonglong l = left.next();
        const qulonglong r = right.next();
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

ColourFirmware colourFirmware(bool libraryModel, const QString& controller, const QString& videoProcessor)
{
    if (libraryModel)
        return {true, true};
    return {compareVersions(controller, QStringLiteral("1.6")) >= 0,
            compareVersions(videoProcessor, QStringLiteral("2.2.0")) >= 0};
}
