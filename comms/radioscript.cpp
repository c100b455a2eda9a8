/*
 * Turns the text of an upgrade script into statements without carrying any of them out. A caller
 * cuts the text with scriptText(), splits it with scriptLines() and gives the lines to
 * parseScriptLine(), which keeps no state between them. A line that asks for nothing usable comes
 * back with the action Nothing and a reason in why, so the caller decides whether to go on.
 */
#include "radioscript.h"

#include <QRegularExpression>

QString scriptText(const QString& script)
{
    const int nul = script.indexOf(QChar(0));
    return nul < 0 ? script : script.left(nul);
}

QStringList scriptLines(const QString& text)
{
    // Static, so the pattern is built on the first call and reused.
    static const QRegularExpression breaks(QStringLiteral("\n|\r\n|\n\r|\r"));
    return text.split(breaks);
}

QList<quint16> cellList(const QString& value)
{
    QList<quint16> cells;
    for (const QString& item : value.split(QLatin1Char(','))) {
        bool ok = false;
        // A sign or a stray letter makes the conversion fail, and the range test drops what
        // exceeds 16 bits: "5,x,70000,7" gives 5 and 7.
        const uint cell = item.trimmed().toUInt(&ok, 10);
        if (ok && cell <= 0xFFFF)
            cells.append(quint16(cell));
    }
    return cells;
}

QByteArray byteList(const QString& value)
{
    QByteArray bytes;
    for (const QString& item : value.split(QLatin1Char(','))) {
        bool ok = false;
        // Read as signed, so -1 becomes 255 and 300 becomes 44. A skipped item leaves no gap:
        // "1,x,3" gives two bytes, and the 3 moves up to second place.
        const int v = item.trimmed().toInt(&ok, 10);
        if (ok)
            bytes.append(char(v & 0xFF));
    }
    return bytes;
}

namespace {

ScriptStatement nothing(ScriptStatement::Why why)
{
    ScriptStatement s;
    s.why = why;
    return s;
}

ScriptStatement onCells(ScriptStatement::Action action, const QString& value)
{
    ScriptStatement s;
    s.cells = cellList(value);
    // An empty value also ends here, as its single empty item is no number.
    if (s.cells.isEmpty())
        return nothing(ScriptStatement::NoCells);
    s.action = action;
    return s;
}

} // namespace

ScriptStatement parseScriptLine(const QString& line, ScriptKind kind)
{
    // Empty parts are kept: only the text between the first two '=' is the value.
    const QStringList parts = line.trimmed().split(QLatin1Char('='));
    if (parts.size() < 2)
        return nothing(ScriptStatement::NoEquals);
    const QString key = parts.at(0).trimmed().toLower();
    // Tested only after the '=' check, so a comment without '=' is reported as NoEquals; neither
    // does anything.
    if (key.startsWith(QLatin1Char('[')) || key.startsWith(QLatin1Char(';')))
        return nothing(ScriptStatement::Comment);
    const QString value = parts.at(1);

    ScriptStatement s;
    // Keys match in any letter case. The value is ignored here and for a restart, but the '=' must
    // be there.
    if (key == QLatin1String("miranorestore")) {
        s.action = ScriptStatement::Restore;
    } else if (key == QLatin1String("miranorestart")) {
        s.action = ScriptStatement::Restart;
        s.drainAfterRestart = kind != ScriptKind::Storage;
        s.restartMayAnnounce = kind == ScriptKind::AppRadio;
    } else if (key == QLatin1String("storageread")) {
        return onCells(ScriptStatement::ReadCells, value);
    } else if (key == QLatin1String("storagewriteback")) {
        return onCells(ScriptStatement::WriteBack, value);
    } else if (key == QLatin1String("upgradeapp")) {
        if (kind == ScriptKind::Storage)
            return nothing(ScriptStatement::NotThisScript);
        s.action = ScriptStatement::UpgradeApp;
        s.endsWhenLinkLost = kind == ScriptKind::AppRadio;
    } else {
        // Any other key has to be a decimal cell number: "120=1,2,300" writes bytes 01 02 2C to
        // cell 120.
        bool ok = false;
        const uint cell = key.toUInt(&ok, 10);
        if (!ok || cell > 0xFFFF)
            return nothing(ScriptStatement::UnknownKey);
        s.bytes = byteList(value);
        if (s.bytes.isEmpty())
            return nothing(ScriptStatement::NoBytes);
        s.action = ScriptStatement::WriteCell;
        s.cells = {quint16(cell)};
    }
    return s;
}

// Both app kinds share the radio prefix; the operation is quoted as given, without escaping.
QString scriptFailureLine(ScriptKind kind, const QString& operation)
{
    const QString prefix = kind == ScriptKind::Storage ? QStringLiteral("Storage Upgrade Status - ")
                                                       : QStringLiteral("Radio 1 Upgrade Status - ");
    return prefix + QLatin1Char('"') + operation + QStringLiteral("\": failed\n");
}
