#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The radio storage script language of upgrade scripts: lines of "key=value", read
// one at a time into a statement that the upgrade runner carries out.

// Which runner reads the script; the kinds differ in what a line may do.
enum class ScriptKind { AppController, AppRadio, Storage };

struct ScriptStatement {
    enum Action {
        Nothing,     // see `why`
        Restore,     // "miranorestore"
        Restart,     // "miranorestart"
        ReadCells,   // "storageread": cells
        WriteBack,   // "storagewriteback": cells
        UpgradeApp,  // "upgradeapp"
        WriteCell,   // a cell number: cells (one) and bytes
    };
    enum Why {
        Done,           // the line does something
        NoEquals,       // no '=' in the line
        Comment,        // the key begins with '[' or ';'
        UnknownKey,     // not a key of the language, nor a 16-bit cell number
        NoCells,        // a cell list without a decimal cell number
        NoBytes,        // a cell write without a decimal byte value
        NotThisScript,  // "upgradeapp" in a storage script
    };

    Action action = Nothing;
    Why why = Done;
    QList<quint16> cells;
    QByteArray bytes;
    // What the kind of script adds to a restart and a download.
    bool drainAfterRestart = false;   // app scripts drain after the pause
    bool restartMayAnnounce = false;  // on the direct link, for the models that need a replug
    bool endsWhenLinkLost = false;    // a failed download with the direct link gone ends the script
};

// The text of a script ends at its first NUL.
QString scriptText(const QString& script);
// Lines at "\n", "\r\n", "\n\r" or "\r".
QStringList scriptLines(const QString& text);
// Decimal 16-bit items of a comma list; the others are skipped.
QList<quint16> cellList(const QString& value);
// Decimal items of a comma list, each modulo 256; the others are skipped.
QByteArray byteList(const QString& value);

ScriptStatement parseScriptLine(const QString& line, ScriptKind kind);

// "<prefix>\"<operation>\": failed\n", the prefix by kind of script.
QString scriptFailureLine(ScriptKind kind, const QString& operation);
