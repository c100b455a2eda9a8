#pragma once

#include "sharedstamp.h"

#include <QFile>
#include <QString>
#include <QUuid>

namespace sim {

// A stamp key of a test's or a bench's own, new on every run; the stamp file it names goes
// when it does. Made before the workers that use it, so it outlives them.
class OwnStampKey
{
public:
    explicit OwnStampKey(const QString& prefix)
        : m_key(prefix + QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
    }
    ~OwnStampKey() { QFile::remove(SharedStamp::pathFor(m_key)); }
    OwnStampKey(const OwnStampKey&) = delete;
    OwnStampKey& operator=(const OwnStampKey&) = delete;

    const QString& key() const { return m_key; }

private:
    QString m_key;
};

} // namespace sim
