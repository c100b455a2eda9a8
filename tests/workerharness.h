#pragma once

#include "pylocommsthread.h"
#include "simbus.h"

#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

// Records the worker's answers as readable lines, in the thread that owns it, so
// they arrive through the same queued connections the window uses.
class SignalRecorder : public QObject
{
    Q_OBJECT

public:
    explicit SignalRecorder(PyloCommsThread* worker, Clock* clock);

    QStringList lines() const { return m_lines; }
    // Clock time at which line `index` arrived.
    qint64 timeOf(int index) const { return m_times.value(index, -1); }
    int indexOf(const QString& line) const { return m_lines.indexOf(line); }
    int lastIndexOf(const QString& line) const { return m_lines.lastIndexOf(line); }
    int count(const QString& line) const { return m_lines.count(line); }
    // OR of every deviceInfoChanged so far, and of the first one alone.
    quint64 infoBits() const;
    quint64 firstInfoBits() const;
    // The bit set of every setFinished so far, in order.
    QList<quint64> settingAnswers() const { return m_settingAnswers; }
    // The lines of one signal, in order.
    QStringList linesOf(const QString& signal) const;
    void clear();

private:
    void add(const QString& line);

    Clock* m_clock;
    QStringList m_lines;
    QList<qint64> m_times;
    QList<quint64> m_settingAnswers;
    QList<quint64> m_infoAnswers;
};

// A worker on the simulated bus, in its own thread, with a fast clock and a
// shared-memory key of its own.
class WorkerHarness
{
public:
    explicit WorkerHarness(double speedup = 20.0);
    ~WorkerHarness();

    void start();
    // Instead of the loop: on the worker's thread, start USB, optionally open the
    // controller link and read the unit's identity as the information pass does,
    // run `routine` and end as the loop ends. Never together with start().
    void startRoutine(const std::function<int()>& routine, bool openLink = true);
    // Waits for the routine; its result, or RoutineNotRun when USB or the link failed.
    bool waitForRoutine(int realTimeoutMs = 60000);
    int routineResult() const { return m_routineResult.load(); }
    static constexpr int RoutineNotRun = -1000;
    // Asks the worker to stop and waits for its thread; returns false on time-out.
    bool stop(int realTimeoutMs = 60000);

    // Waits (real time, events processed) until `done` holds.
    static bool waitFor(const std::function<bool()>& done, int realTimeoutMs = 60000);
    // Waits until `unit` has received `count` frames of `command` in all.
    bool waitForCommand(sim::SimUnit* unit, int command, int count = 1, int realTimeoutMs = 60000);
    // The user brings `unit` up in its DFU bootloader as the worker starts waiting for it,
    // and the controller comes back as the tool starts (the tool needs no USB). Done in
    // the worker's thread as the steps go out, so no wait of the worker runs out first.
    void reenumerateWithTheDfuSteps(sim::SimUnit* unit);

    sim::FastClock clock;
    sim::SimBus bus;
    QString sharedMemoryKey;
    std::unique_ptr<PyloCommsThread> worker;
    std::unique_ptr<SignalRecorder> recorder;
    QThread thread;

private:
    bool m_started = false;
    std::atomic<bool> m_routineDone{false};
    std::atomic<int> m_routineResult{RoutineNotRun};
};

// A settings answer's bits by name, lowest first, joined by '|'; unnamed bits as hex.
QString settingBits(qlonglong bits);
// The same for an upgrade answer or progress step, and for a device information notice.
QString upgradeBits(qlonglong bits);
QString deviceInfoBits(qlonglong bits);
// The lines of `lines` that `signal` emitted: those whose first word it is.
QStringList linesOf(const QStringList& lines, const QString& signal);
