/*
 * Turns a typed console line into a ConsoleCommand without carrying it out. The first word selects
 * the keyword; the remaining words are joined into one argument text and split at "=", and the
 * presence of that sign makes the command a write. A parser chosen by keyword then fills in
 * targets, values, range or name. The outcome is left in `result`, which must be Ok before the
 * other fields are used.
 */
#include "consolecommand.h"

#include <QRegularExpression>

namespace {

struct KeywordEntry
{
    const char* word;
    ConsoleKeyword keyword;
    bool asTyped;   // compared with the word as typed, not lowered
};

// Whole words are compared, so "storage" cannot catch "storagerestore" and the order is free.
// "STORAGE" matches, but "OSDNAME" does not, as that entry is compared as typed.
const KeywordEntry Keywords[] = {
    {"miranoside", ConsoleKeyword::MiranoSide, false},
    {"storagerestore", ConsoleKeyword::StorageRestore, false},
    {"traceoff", ConsoleKeyword::TraceOff, false},
    {"traceon", ConsoleKeyword::TraceOn, false},
    {"miranorestart", ConsoleKeyword::MiranoRestart, false},
    {"storagereadrange", ConsoleKeyword::StorageReadRange, false},
    {"storage", ConsoleKeyword::Storage, false},
    {"storagerx2tx", ConsoleKeyword::StorageRx2Tx, true},
    {"apicmd", ConsoleKeyword::ApiCmd, false},
    {"maccmd", ConsoleKeyword::MacCmd, false},
    {"fpgareset", ConsoleKeyword::FpgaReset, false},
    {"osdname", ConsoleKeyword::OsdName, true},
};

constexpr quint32 MaxCell = 0xFFFF;
constexpr quint32 MaxRx2TxCell = 0xFF;  // controller command 6 carries the cell in one byte
// One byte is held back so that the name always ends in a zero.
constexpr int OsdNameMaxBytes = OsdNameSize - 1;

int digitValue(QChar c, int base)
{
    const ushort u = c.unicode();
    int value = -1;
    if (u >= '0' && u <= '9')
        value = u - '0';
    else if (u >= 'a' && u <= 'f')
        value = u - 'a' + 10;
    else if (u >= 'A' && u <= 'F')
        value = u - 'A' + 10;
    // Letters are valued first and then held against the base: "a" is 10, which passes in base 16
    // and gives -1 in base 10.
    return value < base ? value : -1;
}

// Unsigned, digits only (no sign, prefix or blank), and within 32 bits.
bool parseNumber(const QString& text, int base, quint32* out)
{
    if (text.isEmpty())
        return false;
    quint64 value = 0;
    for (const QChar c : text) {
        const int digit = digitValue(c, base);
        if (digit < 0)
            return false;
        value = value * quint64(base) + quint64(digit);
        // Checking after each digit keeps the 64-bit value from overflowing, however long the text
        // is. On failure `out` is left untouched.
        if (value > 0xFFFFFFFFull)
            return false;
    }
    *out = quint32(value);
    return true;
}

// Unlike the read lists, this refuses a number above `max` instead of wrapping it. `max` must fit
// 16 bits for the cast to keep the value.
bool parseLimited(const QString& text, quint32 max, quint16* out)
{
    quint32 value = 0;
    if (!parseNumber(text, 10, &value) || value > max)
        return false;
    *out = quint16(value);
    return true;
}

// Read-form cells and ids: a larger number wraps to 16 bits; what does not parse is skipped.
QVector<quint16> parseReadList(const QString& list, quint32 max)
{
    QVector<quint16> targets;
    for (const QString& item : list.split(QLatin1Char(','))) {
        quint32 value = 0;
        if (!parseNumber(item, 10, &value))
            continue;
        // Only the 16-bit limit wraps: 65537 becomes 1. With MaxRx2TxCell, a value such as 256 is
        // dropped instead.
        if (max == MaxCell)
            targets.append(quint16(value & 0xFFFF));
        else if (value <= max)
            targets.append(quint16(value));
    }
    return targets;
}

QByteArray parseBytes(const QString& list, int base)
{
    QByteArray bytes;
    for (const QString& item : list.split(QLatin1Char(','))) {
        quint32 value = 0;
        // Items that do not parse are skipped, and larger numbers keep their low byte: decimal 300
        // is stored as 44.
        if (parseNumber(item, base, &value))
            bytes.append(char(value & 0xFF));
    }
    return bytes;
}

// apicmd keeps its first three argument words as typed and separates the rest by
// commas, so "apicmd 359 = 1 2 3" means "359=1,2,3".
QString apiArgumentText(const QStringList& words)
{
    QString text;
    for (int i = 1; i < words.size(); ++i) {
        const QString& word = words.at(i);
        // No comma is added where one was typed, so "1, 2" stays "1,2". Doubled blanks among the
        // values yield an empty word, which adds one comma and no second one after it.
        if (i >= 4 && !word.startsWith(QLatin1Char(',')) && !text.endsWith(QLatin1Char(',')))
            text += QLatin1Char(',');
        text += word;
    }
    return text;
}

ConsoleKeyword matchKeyword(const QString& word)
{
    const QString lowered = word.toLower();
    for (const KeywordEntry& entry : Keywords) {
        if ((entry.asTyped ? word : lowered) == QLatin1String(entry.word))
            return entry.keyword;
    }
    return ConsoleKeyword::Unrecognized;
}

// Cells / ids of a read form, or target and values of a write form.
ConsoleParseResult parseListCommand(ConsoleCommand& command, const QStringList& pieces,
                                    quint32 maxTarget, int byteBase, bool valuesRequired)
{
    // A read succeeds if at least one item is valid, while a write needs its single target to be
    // valid: 65536 wraps to cell 0 when read but is a BadTarget when written.
    if (!command.write) {
        command.targets = parseReadList(pieces.at(0), maxTarget);
        return command.targets.isEmpty() ? ConsoleParseResult::NoValidItem
                                         : ConsoleParseResult::Ok;
    }
    if (!parseLimited(pieces.at(0), maxTarget, &command.target))
        return ConsoleParseResult::BadTarget;
    command.bytes = parseBytes(pieces.at(1), byteBase);
    // Without `valuesRequired`, a write with no usable values is still Ok and leaves `bytes`
    // empty.
    if (valuesRequired && command.bytes.isEmpty())
        return ConsoleParseResult::NoValues;
    return ConsoleParseResult::Ok;
}

ConsoleParseResult parseReadRange(ConsoleCommand& command, const QStringList& pieces)
{
    // The range stands after the "=", as in "storagereadrange =10,20"; text before the sign is not
    // examined, nor are items after the second.
    if (pieces.size() < 2)
        return ConsoleParseResult::MissingParts;
    const QStringList items = pieces.at(1).split(QLatin1Char(','));
    if (items.size() < 2)
        return ConsoleParseResult::MissingParts;
    if (!parseLimited(items.at(0), MaxCell, &command.first)
        || !parseLimited(items.at(1), MaxCell, &command.last))
        return ConsoleParseResult::RangeNotNumber;
    return ConsoleParseResult::Ok;
}

ConsoleParseResult parseApiRead(ConsoleCommand& command, const QString& target)
{
    const QStringList items = target.split(QLatin1Char(','));
    quint32 id = 0;
    if (!parseNumber(items.at(0), 10, &id))
        return ConsoleParseResult::BadTarget;
    command.target = quint16(id & 0xFFFF);
    quint32 byte = 0;
    // The second item is optional and hexadecimal: "359,1F" asks for id 359 with byte 0x1F. If it
    // does not parse, the command is still Ok and goes without a request byte.
    if (items.size() > 1 && parseNumber(items.at(1), 16, &byte)) {
        command.hasRequestByte = true;
        command.requestByte = quint8(byte & 0xFF);
    }
    return ConsoleParseResult::Ok;
}

void fillOsdName(ConsoleCommand& command, const QString& name)
{
    command.osdName = QByteArray(OsdNameSize, '\0');
    const QByteArray utf8 = name.toUtf8().left(OsdNameMaxBytes);
    // The replaced stretch is as long as the name, so the array keeps its OsdNameSize bytes and
    // the rest stays zero.
    command.osdName.replace(0, utf8.size(), utf8);
}

} // namespace

ConsoleCommand parseConsoleCommand(const QString& text)
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s"));

    ConsoleCommand command;
    command.line = text;
    // Empty pieces are kept, so even a blank line gives one word. That makes at(0) valid below,
    // and the empty word ends as UnknownKeyword.
    command.words = text.trimmed().split(whiteSpace);
    command.keyword = matchKeyword(command.words.at(0));
    if (command.keyword == ConsoleKeyword::Unrecognized) {
        command.result = ConsoleParseResult::UnknownKeyword;
        return command;
    }

    // Outside apicmd the words are joined with nothing between them, so "storage 12 = 1, 2" gives
    // "12=1,2". Values there need typed commas: "1 2" would be read as 12.
    command.argumentText = command.keyword == ConsoleKeyword::ApiCmd
        ? apiArgumentText(command.words)
        : command.words.mid(1).join(QString());
    const QStringList pieces = command.argumentText.split(QLatin1Char('='));
    // split() returns at least one piece, so pieces.at(0) is always valid; pieces.at(1) may be
    // used only when this is true.
    command.write = pieces.size() >= 2;

    switch (command.keyword) {
    case ConsoleKeyword::StorageReadRange:
        command.result = parseReadRange(command, pieces);
        break;
    case ConsoleKeyword::Storage:
        command.result = parseListCommand(command, pieces, MaxCell, 10, true);
        break;
    case ConsoleKeyword::StorageRx2Tx:
        command.result = parseListCommand(command, pieces, MaxRx2TxCell, 10, true);
        break;
    case ConsoleKeyword::ApiCmd:
        // Write values are hexadecimal here, unlike those of the storage and maccmd forms, while
        // the target id stays decimal.
        command.result = command.write ? parseListCommand(command, pieces, MaxCell, 16, false)
                                       : parseApiRead(command, pieces.at(0));
        break;
    case ConsoleKeyword::MacCmd:
        command.result = parseListCommand(command, pieces, MaxCell, 10, false);
        break;
    case ConsoleKeyword::OsdName:
        // Without "=" the result is still Ok and no name is filled in, so `write` tells the two
        // cases apart.
        if (command.write)
            fillOsdName(command, pieces.at(1));
        command.result = ConsoleParseResult::Ok;
        break;
    // The remaining keywords need no arguments; text typed after them does not make the parse
    // fail.
    default:
        command.result = ConsoleParseResult::Ok;
        break;
    }
    return command;
}

bool consoleKeywordOnRadioLink(ConsoleKeyword keyword)
{
    // This is a list of what is allowed: a keyword not named here, Unrecognized included, gives
    // false until it is added.
    switch (keyword) {
    case ConsoleKeyword::MiranoSide:
    case ConsoleKeyword::StorageRestore:
    case ConsoleKeyword::MiranoRestart:
    case ConsoleKeyword::StorageReadRange:
    case ConsoleKeyword::Storage:
    case ConsoleKeyword::OsdName:
        return true;
    default:
        return false;
    }
}

QString consoleParseResultText(ConsoleParseResult result)
{
    switch (result) {
    case ConsoleParseResult::Ok:
        return QStringLiteral("parsed");
    case ConsoleParseResult::UnknownKeyword:
        return QStringLiteral("no such keyword");
    case ConsoleParseResult::MissingParts:
        return QStringLiteral("missing \"=\" or range items");
    case ConsoleParseResult::BadTarget:
        return QStringLiteral("target is not a valid number");
    case ConsoleParseResult::NoValidItem:
        return QStringLiteral("no valid item in the list");
    case ConsoleParseResult::NoValues:
        return QStringLiteral("no valid value to write");
    case ConsoleParseResult::RangeNotNumber:
        return QStringLiteral("range first or last is not a number");
    }
    // Reached only for a value outside the cases above.
    return QString();
}
