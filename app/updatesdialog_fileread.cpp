// A package or image file the window reads aside: one read at a time, the note that
// shows once it takes a while, its bounds, and the road that gets what it found.

#include "updatesdialog.h"

#include "applog.h"

#include <QFileInfo>
#include <QProgressDialog>

void updatesdialog::readFileFor(FileRoad road, const QString& path, qint64 cap, const UpgradeComponent* component)
{
    if (m_fileReader->busy()) {
        // The cache is tried again once the user's file is done with; while the cache
        // itself is read, a second ask for it is the same read.
        if (road == FileRoad::Cache) {
            if (m_fileReadRoad != FileRoad::Cache)
                m_cacheReloadWanted = true;
            return;
        }
        if (m_fileReadRoad != FileRoad::Cache) {
            qCDebug(lcPackage).noquote() << QStringLiteral("ignored a load of %1: %2 is being read").arg(path, m_fileReadPath);
            return;
        }
        // The user's file goes before the silent reload, which is tried after it.
        qCDebug(lcPackage).noquote() << QStringLiteral("gave up reading the cache %1 for %2").arg(m_fileReadPath, path);
        dropFileRead();
        m_cacheReloadWanted = true;
    }
    m_fileReadRoad = road;
    m_fileReadPath = path;
    m_fileReadComponent = component;
    const quint64 serial = ++m_fileReadSerial;
    if (!m_fileReader->start(path, cap)) {
        qCDebug(lcPackage).noquote() << QStringLiteral("no thread to read %1").arg(path);
        fileReadEnded({FileRead::Unreadable, {}, -1});
        return;
    }
    // A bound that comes after its read has ended does nothing.
    auto current = [this, serial] { return serial == m_fileReadSerial && m_fileReader->busy(); };
    m_fileReadNoteBound = m_startReadBound(FileReadNoteMs, [this, current] {
        if (current())
            showFileReadNote();
    });
    m_fileReadGiveUpBound = m_startReadBound(FileReadGiveUpMs, [this, current] {
        if (current())
            fileReadEnded({FileRead::NoAnswer, {}, -1});
    });
    for (QObject* bound : {m_fileReadNoteBound.data(), m_fileReadGiveUpBound.data()})
        bound->setParent(this);
}

bool updatesdialog::ignoreLoadWhileReading()
{
    if (!m_fileReader->busy() || m_fileReadRoad == FileRoad::Cache)
        return false;
    qCDebug(lcPackage).noquote() << QStringLiteral("ignored a load: %1 is being read").arg(m_fileReadPath);
    return true;
}

// The read under way, its bounds and its note go; what it finds is never heard of.
void updatesdialog::dropFileRead()
{
    m_fileReader->giveUp();
    ++m_fileReadSerial;
    // Later: a bound may be what is running now.
    for (QPointer<QObject>* bound : {&m_fileReadNoteBound, &m_fileReadGiveUpBound}) {
        if (*bound)
            (*bound)->deleteLater();
        *bound = nullptr;
    }
    if (m_fileReadNote)
        m_fileReadNote->hide();
}

// The read's end, whichever came first: its result, the user's Cancel or its bound.
void updatesdialog::fileReadEnded(const FileReadResult& file)
{
    if (file.read == FileRead::NoAnswer || file.read == FileRead::Cancelled)
        qCDebug(lcPackage).noquote() << QStringLiteral("gave up reading %1: %2")
                                            .arg(m_fileReadPath, QLatin1String(fileReadText(file.read)));
    // What the road needs is taken first: a box it shows lets another read begin.
    const FileRoad road = m_fileReadRoad;
    const QString path = m_fileReadPath;
    const UpgradeComponent* component = m_fileReadComponent;
    dropFileRead();
    switch (road) {
    case FileRoad::Package: packageFileRead(path, true, file); break;
    case FileRoad::Cache: packageFileRead(path, false, file); break;
    case FileRoad::Console: consoleFileRead(*component, path, file); break;
    }
    if (m_cacheReloadWanted && !m_fileReader->busy()) {
        m_cacheReloadWanted = false;
        reloadCachedPackage();
    }
}

void updatesdialog::showFileReadNote()
{
    QProgressDialog* note = fileReadNote();
    // Titled as the road's boxes are.
    note->setWindowTitle(m_fileReadRoad == FileRoad::Console ? tr("File Load Status") : tr("Firmware File Load Status"));
    note->setLabelText(QStringLiteral("Reading %1...").arg(QFileInfo(m_fileReadPath).fileName()));
    note->reset();
    note->show();
}
