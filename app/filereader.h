#pragma once

#include "cappedfile.h"

#include <QObject>

#include <functional>
#include <memory>

// What reads a file for the window: readFileUpTo, unless a test stands in for it.
using FileReadFunction = std::function<FileReadResult(const QString& path, qint64 cap)>;

// Starts one of a read's bounds: `due` runs on the calling thread once `ms` have passed,
// unless the object returned is deleted first.
using FileReadBoundStarter = std::function<QObject*(int ms, std::function<void()> due)>;
// On a QTimer.
QObject* startTimerBound(int ms, std::function<void()> due);

// How long a read goes before the window says it is reading, and before it is given up.
constexpr int FileReadNoteMs = 500;
constexpr int FileReadGiveUpMs = 10000;

// Reads files off the GUI thread, one at a time, each on a thread of its own that
// nothing ever waits for: a file system that stops answering holds that thread alone,
// never the window or its close. What a read given up finds, whenever it ends, is
// dropped, as is all that is still out when the reader goes.
class FileReader : public QObject
{
    Q_OBJECT

public:
    explicit FileReader(FileReadFunction read, QObject* parent = nullptr);
    ~FileReader() override;

    // Starts reading `path` up to `cap`; false while a read is under way, or when no
    // thread can be had for it.
    bool start(const QString& path, qint64 cap);
    bool busy() const { return m_current != 0; }
    // The read under way ends here, unanswered.
    void giveUp() { m_current = 0; }
    // Threads still in a read: the one under way and those given up that have not
    // returned yet.
    int threadsInRead() const;

signals:
    // The read under way has ended.
    void finished(const FileReadResult& result);

private:
    struct Shared;
    void deliver(quint64 read, const FileReadResult& result);

    FileReadFunction m_read;
    std::shared_ptr<Shared> m_shared;
    quint64 m_current = 0;  // the read under way; 0: none
    quint64 m_started = 0;
};
