#include "filereader.h"

#include <QMutex>
#include <QMutexLocker>
#include <QTimer>

#include <system_error>
#include <thread>

// What a reader's threads share with it. A thread outlives the reader when its file
// system stops answering, so this is all it may touch once its read returns.
struct FileReader::Shared {
    QMutex mutex;
    FileReader* owner = nullptr;  // null once the reader has gone
    int inRead = 0;
};

QObject* startTimerBound(int ms, std::function<void()> due)
{
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, std::move(due));
    timer->start(ms);
    return timer;
}

FileReader::FileReader(FileReadFunction read, QObject* parent)
    : QObject(parent)
    , m_read(read ? std::move(read) : FileReadFunction([](const QString& path, qint64 cap) {
          return readFileUpTo(path, cap);
      }))
    , m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
}

FileReader::~FileReader()
{
    // Under the lock no thread is posting to this reader; afterwards none will, and
    // what was posted goes with it.
    QMutexLocker lock(&m_shared->mutex);
    m_shared->owner = nullptr;
}

bool FileReader::start(const QString& path, qint64 cap)
{
    if (busy())
        return false;
    const quint64 read = ++m_started;
    const std::shared_ptr<Shared> shared = m_shared;
    {
        QMutexLocker lock(&shared->mutex);
        ++shared->inRead;
    }
    try {
        std::thread([shared, function = m_read, path, cap, read] {
            const FileReadResult result = function(path, cap);
            QMutexLocker lock(&shared->mutex);
            if (FileReader* owner = shared->owner) {
                QMetaObject::invokeMethod(
                    owner, [owner, read, result] { owner->deliver(read, result); }, Qt::QueuedConnection);
            }
            --shared->inRead;
        }).detach();
    } catch (const std::system_error&) {
        QMutexLocker lock(&shared->mutex);
        --shared->inRead;
        return false;
    }
    m_current = read;
    return true;
}

int FileReader::threadsInRead() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->inRead;
}

void FileReader::deliver(quint64 read, const FileReadResult& result)
{
    // A read given up ends unheard, even when a later one is under way.
    if (read != m_current)
        return;
    m_current = 0;
    emit finished(result);
}
