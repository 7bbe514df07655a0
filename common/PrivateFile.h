#pragma once

#include <QString>

// Files only their owner may read (mode 0600), such as settings that hold an account or a
// credential. Qt's settings keep the mode of a file they rewrite, so making the file
// private before the first write keeps it private.
class PrivateFile
{
public:
    // Creates `path` empty with mode 0600 when missing (and its folder), or takes the
    // group's and others' rights off an existing one. Never follows a link at `path`.
    // False when the file is not private afterwards.
    static bool ensure(const QString& path);
};
