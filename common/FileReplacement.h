#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <sys/types.h>

// Replaces files below a root folder so that each one is at every moment either whole and
// old or whole and new. Every new file is first written to a temporary name in its
// target's folder (stage); only when all are staged are they renamed over their targets
// (commit). A failure while staging leaves every target untouched; staged files that are
// never committed are removed, and those of a run that was killed are found by their
// names (removeLeftovers). No file is ever reached through a symbolic link below the
// root: a target behind a linked folder is refused before anything is written.
class FileReplacement
{
public:
    explicit FileReplacement(const QString& root);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Copies `source` to a temporary beside `target`, which lies below the root, creating
    // the target's missing folders. A file that replaces another keeps that one's mode; a
    // new file gets `mode`.
    bool stage(const QString& source, const QString& target, mode_t mode);

    // Renames the staged files over their targets in the order staged; stops at the
    // first failure and drops the rest, which keep their old files.
    bool commit();
    // Removes every staged file that was not committed.
    void discard();

    QString error() const;
    int stagedCount() const;

    // The temporaries below `root` that a run stopped before its commit or discard left
    // behind; removed. Returns how many.
    static int removeLeftovers(const QString& root);
    // A name stage() gives its temporaries: ".<name>.new-XXXXXX".
    static bool isStagedName(const QString& name);

private:
    struct Staged
    {
        QString folder; // relative to the root
        QByteArray temp;
        QByteArray name;
        QString target;
    };

    bool fail(const QString& reason);
    // The target's folder relative to the root and its file name; false when it is not
    // below the root.
    bool split(const QString& target, QString& folder, QString& name) const;
    bool copyInto(const QString& source, int fd, const QString& temp);
    void removeStaged(const Staged& staged);

    QString m_root;
    QVector<Staged> m_staged;
    QString m_error;
};
