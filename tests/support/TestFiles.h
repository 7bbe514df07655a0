#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Files that tests lay out and read back.
namespace TestFiles {

// The whole file; empty when it cannot be read.
QByteArray read(const QString& path);
// Writes the file whole, with its folders, and gives it `mode`; false when any step failed.
bool put(const QString& path, const QByteArray& bytes, mode_t mode = 0644);
// Waits, bounded, until the file is there: what another process writes under a temporary
// name and then renames into place.
bool waitForFile(const QString& path, int timeoutMs = 20000);

} // namespace TestFiles
