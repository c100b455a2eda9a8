#pragma once

#include <QString>

// The window's stored preferences (organisation "Vantrel", application
// "Vantrel Fernwheel", group "Settings").
void savePackageFileLocation(const QString& folder);
// Reads the folder only when it was stored; otherwise leaves `folder` as it was.
void loadPackageFileLocation(QString& folder);
