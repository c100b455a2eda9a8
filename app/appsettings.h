#pragma once

#include <QString>
#include <QStringList>

// The window's stored preferences (organisation "Vantrel", application
// "Vantrel Fernwheel", group "Settings").
void savePackageFileLocation(const QString& folder);
// Reads the folder only when it was stored; otherwise leaves `folder` as it was.
void loadPackageFileLocation(QString& folder);

// The passphrases a package is opened with, tried in order.
QStringList loadPackagePassphrases();

// Where a downloaded package of that kind (a DM_PACKAGE) is kept; empty for other kinds.
QString packageCacheFilePath(int package);

// How long a download may receive nothing before it is given up, in milliseconds.
int loadDownloadInactivityTimeoutMs();
