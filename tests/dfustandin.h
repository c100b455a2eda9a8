#pragma once

// A dfu-programmer stand-in for tests; DFU_STANDIN names the script.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QLockFile>
#include <QStringList>
#include <QTemporaryDir>

// The dfu-programmer stand-in installed where the worker looks for the tool, with the
// environment it reads; all of it is gone again at the end. That place is one for every
// test program of the build, so test programs running side by side take turns with it.
class DfuStandIn
{
public:
    explicit DfuStandIn(bool install = true)
        : folder(QCoreApplication::applicationDirPath() + QStringLiteral("/utils"))
        , program(folder + QStringLiteral("/dfu-programmer"))
        , m_turn(QCoreApplication::applicationDirPath() + QStringLiteral("/dfu-standin.lock"))
    {
        // Only a holder that has died gives up its turn, however long a test takes.
        m_turn.setStaleLockTime(0);
        m_turn.lock();
        m_createdFolder = !QDir(folder).exists();
        QDir().mkpath(folder);
        QFile::remove(program);
        if (install) {
            QFile::copy(QStringLiteral(DFU_STANDIN), program);
            QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                               | QFileDevice::ExeOwner);
        }
        image = m_dir.filePath(QStringLiteral("controller image.bin"));
        set("DFU_STANDIN_LOG", m_dir.filePath(QStringLiteral("calls.log")));
        set("DFU_STANDIN_COPY", m_dir.filePath(QStringLiteral("flashed.bin")));
    }

    ~DfuStandIn()
    {
        QFile::remove(program);
        if (m_createdFolder)
            QDir().rmdir(folder);
        for (const QByteArray& name : m_names)
            qunsetenv(name.constData());
        m_turn.unlock();
    }

    void set(const QByteArray& name, const QString& value)
    {
        qputenv(name.constData(), value.toLocal8Bit());
        m_names << name;
    }

    bool writeImage(const QByteArray& bytes)
    {
        QFile file(image);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    QStringList calls() const
    {
        QFile file(m_dir.filePath(QStringLiteral("calls.log")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QByteArray flashed() const
    {
        QFile file(m_dir.filePath(QStringLiteral("flashed.bin")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    const QString folder;
    const QString program;
    QString image;

private:
    QLockFile m_turn;
    QTemporaryDir m_dir;
    bool m_createdFolder = false;
    QList<QByteArray> m_names;
};
