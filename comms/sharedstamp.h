#pragma once

#include <QMutex>
#include <QString>
#include <QtGlobal>

class Clock;

// The stamp copies of the program share: four bytes, UTC seconds, 0 = never written. It
// lives in a regular file of the user's own with no other name, named by its key, in the
// user's runtime folder, under a flock: the system gives that lock back when a copy
// holding it dies, and a copy that holds it and never lets go costs the others at most a
// second, never a wait for good.
class SharedStamp
{
public:
    // An empty key, or a file that cannot be used, leaves the stamp unusable: reads give 0.
    SharedStamp(const QString& key, Clock* clock);
    ~SharedStamp();
    SharedStamp(const SharedStamp&) = delete;
    SharedStamp& operator=(const SharedStamp&) = delete;

    // The stamp file of `key`; empty for an empty key or a user with no runtime folder.
    static QString pathFor(const QString& key);
    // The user's runtime folder, asked for once in a process and kept: without a session's
    // folder the toolkit warns on every ask. Empty when there is none to use.
    static QString runtimeFolder();

    // 0 as well when the lock is not had in time.
    quint32 read();
    // Skipped when the lock is not had in time.
    void write(quint32 utcSeconds);

private:
    int lock(int operation);

    Clock* m_clock;
    QString m_path;
    int m_fd = -1;
    QMutex m_mutex;  // one user at a time within this copy: a flock is shared by its descriptor
    bool m_readMissSaid = false;
};
