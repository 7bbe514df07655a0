#pragma once

#include "UniqueFd.h"

#include <QString>

#include <functional>

// Folders and files reached without ever following a symbolic link: every level below a
// root is opened with O_NOFOLLOW, so a link planted anywhere below it stops the walk
// instead of leading out of the tree. The root itself is the caller's and may be a link.
class NoFollowTree
{
public:
    // Opens root/relative as a folder, one level at a time; with `create`, missing levels
    // are made (0755). No descriptor when a level is a link or no folder, or cannot be
    // made or opened.
    static UniqueFd openFolder(const QString& root, const QString& relative, bool create);

    // Removes `path` with everything in it. A link, at `path` or anywhere inside, is
    // removed itself and never what it points to. True when nothing is left at `path`.
    static bool removeAll(const QString& path);

    // Removes every plain file below `root`, at any depth, whose name `matches`; folders
    // reached through a link are never entered. Returns how many were removed.
    static int removeFiles(const QString& root, const std::function<bool(const QString& name)>& matches);
};
