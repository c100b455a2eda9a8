#pragma once

// A dfu-programmer stand-in for tests; DFU_STANDIN names the script.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The dfu-programmer stand-in installed where the worker looks for the tool, with the
// environment it reads; all of it is gone again at the end. That place is one for every
// test program of the build: programs running side by side share a tool that runs, and
// one that needs it missing or broken waits until no other uses it.
class DfuStandIn
{
public:
    enum Tool { Runs, Missing, CannotStart };

    explicit DfuStandIn(Tool tool = Runs)
        : folder(QCoreApplication::applicationDirPath() + QStringLiteral("/utils"))
        , program(folder + QStringLiteral("/dfu-programmer"))
    {
        const QByteArray turn = QFile::encodeName(QCoreApplication::applicationDirPath()
                                                  + QStringLiteral("/dfu-standin.lock"));
        m_turn = ::open(turn.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_turn >= 0)
            ::flock(m_turn, tool == Runs ? LOCK_SH : LOCK_EX);
        QDir().mkpath(folder);
        if (tool == Missing) {
            QFile::remove(program);
        } else {
            // Replaced in one step, so a program already using it never finds it missing.
            const QString copy = program + QStringLiteral(".%1").arg(QCoreApplication::applicationPid());
            QFile::remove(copy);
            QFile::copy(QStringLiteral(DFU_STANDIN), copy);
            QFile::setPermissions(copy, tool == Runs ? QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                           | QFileDevice::ExeOwner
                                                     : QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            std::rename(QFile::encodeName(copy).constData(), QFile::encodeName(program).constData());
        }
        image = m_dir.filePath(QStringLiteral("controller image.bin"));
        set("DFU_STANDIN_LOG", m_dir.filePath(QStringLiteral("calls.log")));
        set("DFU_STANDIN_COPY", m_dir.filePath(QStringLiteral("flashed.bin")));
    }

    ~DfuStandIn()
    {
        // The last user takes the tool away.
        if (m_turn < 0 || ::flock(m_turn, LOCK_EX | LOCK_NB) == 0) {
            QFile::remove(program);
            QDir().rmdir(folder);
        }
        if (m_turn >= 0)
            ::close(m_turn);
        for (const QByteArray& name : m_names)
            qunsetenv(name.constData());
    }

    DfuStandIn(const DfuStandIn&) = delete;
    DfuStandIn& operator=(const DfuStandIn&) = delete;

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
    int m_turn = -1;
    QTemporaryDir m_dir;
    QList<QByteArray> m_names;
};
