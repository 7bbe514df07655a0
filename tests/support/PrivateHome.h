#pragma once

#include <QString>

// Points HOME, TMPDIR and the XDG folders into `root`, making the folders there first, so
// that the code under test keeps its settings, logs and keys to itself.
namespace PrivateHome {

void enter(const QString& root);

} // namespace PrivateHome
