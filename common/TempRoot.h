#pragma once

#include <QString>

// The programs' own folder under the temporary location. /tmp is shared between
// users, so logs, dumps and zips never go there directly: they go into a folder that
// belongs to the current user and that nobody else can enter (mode 0700).
class TempRoot
{
public:
    // The checked root under QStandardPaths::TempLocation, created when missing;
    // empty when no safe folder can be had.
    static QString path();
    // The same under a given base folder.
    static QString ensureUnder(const QString& base);
    // A folder that is no link, belongs to the current user and has mode 0700.
    static bool isPrivateDir(const QString& dir);
    // path() joined with a relative name ("veskpublishlogs/..."); empty without a root.
    static QString filePath(const QString& relative);

private:
    static bool makePrivate(const QString& dir);
};
