#pragma once

#include <QString>
#include <QtGlobal>

// What the window calls one upgrade component in its progress, its boxes and the
// status log, under one of the worker's upgrade bits; the words are those of the
// component's row of UpgradeComponents. Every sentence is made from the name.
struct ComponentTexts {
    quint64 bit;             // the worker's upgrade bit
    int row;                 // upgradeRows index
    const char* name;        // "Video Processor"
    const char* eventLabel;  // the failure event's label
    bool firmware;           // "<name> firmware upgrade", or "<name> upgrade"
    const char* successName;  // the success line's own spelling, or null
    bool stopsOnCancel;       // its routine stops at the next piece; else it runs to its end

    QString successLine() const;  // status log, once the component is known to be upgraded
    // Status log, after the write ended, where the version the unit reports afterwards
    // is to say whether it took effect.
    QString writtenLine(const QString& deviceName) const;
    QString failureText() const;  // the warning box
    QString failureLine() const;  // status log, after the box
    // After the batch, when the unit was identified again: the component reports
    // `reported`, not the package's version (`still`: the version it had before; an
    // empty `packageVersion`: the file carried none); or it reported no version.
    QString unchangedText(const QString& deviceName, const QString& reported, const QString& packageVersion,
                          bool still = true) const;
    // A file without a version of its own took effect: the component reports `reported`.
    QString tookEffectText(const QString& deviceName, const QString& reported) const;
    QString unconfirmedText(const QString& deviceName) const;
    // A cancel while it is written, when it cannot stop: the status dialog's line, and
    // the result's once it has run to its end.
    QString cannotStopText() const;
    QString lateCancelText() const;
    // A cancel that stopped its write at the next piece, as asked: the result's sentence,
    // and the one after a head that counts what was written before it.
    QString cancelledText() const;
    QString stoppedText() const;
};

// The component of a worker upgrade bit (the Controller has two), or null.
const ComponentTexts* componentForBit(qlonglong fileId);
// The component of an upgradeRows index, or null.
const ComponentTexts* componentForRow(int row);
