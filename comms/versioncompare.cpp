#include "versioncompare.h"

#include <QStringView>

namespace {

// The first four dot-separated parts of a text, found without splitting the rest.
struct LeadingParts {
    QStringView part[4];
    int count = 0;  // at most 4, however many the text has
};

LeadingParts leadingParts(const QString& text)
{
    LeadingParts parts;
    int from = 0;
    while (parts.count < 4) {
        const int dot = text.indexOf(QLatin1Char('.'), from);
        const int end = dot < 0 ? text.size() : dot;
        parts.part[parts.count++] = QStringView(text).mid(from, end - from);
        if (dot < 0)
            break;
        from = dot + 1;
    }
    return parts;
}

} // namespace

bool radioMacVersionsDiffer(const QString& current, const QString& next)
{
    const LeadingParts a = leadingParts(current);
    const LeadingParts b = leadingParts(next);
    if (a.count < 3 || b.count < 3)
        return false;
    for (int i = 0; i < 3; ++i) {
        if (a.part[i] != b.part[i])
            return true;
    }
    return a.count >= 4 && b.count >= 4 && a.part[3] != b.part[3];
}
