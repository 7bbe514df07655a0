#pragma once

#include <QString>
#include <QVector>

// Replaces files so that each one is at every moment either whole and old or whole and
// new. Every new file is first written to a temporary name in its target's folder
// (stage); only when all are staged are they renamed over their targets (commit). A
// failure while staging leaves every target untouched; staged files that are never
// committed are removed.
class FileReplacement
{
public:
    FileReplacement() = default;
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Copies `source` to a temporary beside `target`, creating the target's folder when
    // missing. The copy gets the source's permissions plus the run bits of the file it
    // replaces (and all run bits when `executable`), so a program stays runnable.
    bool stage(const QString& source, const QString& target, bool executable = false);

    // Renames the staged files over their targets in the order staged; stops at the
    // first failure and drops the rest, which keep their old files.
    bool commit();
    // Removes every staged file that was not committed.
    void discard();

    QString error() const;
    int stagedCount() const;

private:
    struct Staged
    {
        QString temp;
        QString target;
    };

    bool fail(const QString& reason);

    QVector<Staged> m_staged;
    QString m_error;
};
