#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

// The developer console's text commands, parsed once for both interpreters (controller
// link and direct radio link). Pure and stateless: no device, model or link is looked at;
// which keyword runs on which link and model is the interpreter's decision.

// In the order the interpreters test them; the first match wins.
enum class ConsoleKeyword {
    Unrecognized,       // no keyword matched (also an empty line)
    MiranoSide,         // "miranoside"
    StorageRestore,     // "storagerestore"
    TraceOff,           // "traceoff"
    TraceOn,            // "traceon"
    MiranoRestart,      // "miranorestart"
    StorageReadRange,   // "storagereadrange name=first,last"
    Storage,            // "storage c1,c2,..." / "storage cell=b1,b2,..."
    StorageRx2Tx,       // "storagerx2tx c1,c2,..." / "storagerx2tx cell=b1,b2,..." (as typed)
    ApiCmd,             // "apicmd id[,byte]" / "apicmd id=b1,b2,..." (bytes hexadecimal)
    MacCmd,             // "maccmd id1,id2,..." / "maccmd id=b1,b2,..."
    FpgaReset,          // "fpgareset"
    OsdName,            // "osdname" / "osdname =name" (as typed)
};

// Why a line was refused. The user sees "Unrecognized request!" for every value but Ok
// and RangeNotNumber; RangeNotNumber is the one refusal that logs nothing at all.
enum class ConsoleParseResult {
    Ok,
    UnknownKeyword,     // the first word is no keyword
    MissingParts,       // storagereadrange without "=" or without two range items
    BadTarget,          // write-form target (or apicmd read id) is not a number / out of range
    NoValidItem,        // read-form list in which no item parses
    NoValues,           // storage / storagerx2tx write form without a single valid byte
    RangeNotNumber,     // storagereadrange first or last is not a 16-bit number: log nothing
};

struct ConsoleCommand
{
    ConsoleKeyword keyword = ConsoleKeyword::Unrecognized;
    ConsoleParseResult result = ConsoleParseResult::UnknownKeyword;
    bool write = false;          // write form: the argument text holds an "="

    QString line;                // the text as handed to the parser, for the "%s" of the log texts
    QStringList words;           // the trimmed text split at every single white space, empty words kept
    QString argumentText;        // words after the first joined (apicmd: with its own "," rule)

    // Read forms. storage: valid cells, a number above 65535 taken modulo 65536;
    // storagerx2tx: valid cells 0..255 (its command carries one byte; larger ones are skipped);
    // maccmd: valid ids, modulo 65536. Empty for the other keywords and for apicmd.
    QVector<quint16> targets;

    // Write forms: the cell (storage 0..65535, storagerx2tx 0..255) or the id
    // (apicmd, maccmd: 0..65535). apicmd read form: the id (modulo 65536).
    quint16 target = 0;

    // Write forms of storage, storagerx2tx, maccmd (decimal) and apicmd (hexadecimal):
    // the values that parse, each cut to its low 8 bits. Never empty for storage and
    // storagerx2tx when Ok; may be empty for apicmd and maccmd.
    QByteArray bytes;

    // apicmd read form: item 1, when present and a valid hexadecimal number (low 8 bits).
    bool hasRequestByte = false;
    quint8 requestByte = 0;

    // storagereadrange: cells first..last inclusive (none when first > last).
    quint16 first = 0;
    quint16 last = 0;

    // osdname write form: the name (piece 1 of the argument text) in UTF-8, cut to 29
    // bytes, in a zero-filled buffer of OsdNameSize bytes. Empty for the read form.
    QByteArray osdName;

    bool ok() const { return result == ConsoleParseResult::Ok; }
};

constexpr int OsdNameSize = 30;

ConsoleCommand parseConsoleCommand(const QString& text);

// Whether the keyword exists on the direct radio link (the others are unrecognized there).
bool consoleKeywordOnRadioLink(ConsoleKeyword keyword);

// A short reason for the debug log, e.g. "no valid cell".
QString consoleParseResultText(ConsoleParseResult result);
