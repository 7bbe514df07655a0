#include "FileReplacement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t modeOf(const QString& path)
{
    struct stat st;
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode;
}

} // namespace

FileReplacement::~FileReplacement()
{
    discard();
}

QString FileReplacement::error() const
{
    return m_error;
}

int FileReplacement::stagedCount() const
{
    return m_staged.size();
}

bool FileReplacement::fail(const QString& reason)
{
    m_error = reason;
    return false;
}

bool FileReplacement::stage(const QString& source, const QString& target, bool executable)
{
    const QFileInfo targetInfo(target);
    if (targetInfo.isDir() && !targetInfo.isSymLink())
        return fail(QStringLiteral("a folder stands at %1").arg(target));
    const QString folder = targetInfo.absolutePath();
    if (!QDir().mkpath(folder))
        return fail(QStringLiteral("cannot create folder %1").arg(folder));

    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1").arg(source));
    QTemporaryFile out(QDir(folder).filePath(QStringLiteral(".%1.new-XXXXXX").arg(targetInfo.fileName())));
    out.setAutoRemove(false);
    if (!out.open())
        return fail(QStringLiteral("cannot create a file in %1").arg(folder));
    const QString temp = out.fileName();
    bool ok = true;
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0 || (n > 0 && out.write(buffer.constData(), n) != n)) {
            ok = fail(QStringLiteral("cannot copy %1").arg(source));
            break;
        }
        if (n == 0)
            break;
    }
    // On disk before it can be renamed over the old file.
    if (ok && !(out.flush() && ::fsync(out.handle()) == 0))
        ok = fail(QStringLiteral("cannot write %1").arg(temp));
    mode_t mode = (modeOf(source) | (modeOf(target) & 0111)) & 0777;
    if (executable)
        mode |= 0111;
    if (ok && ::fchmod(out.handle(), mode) != 0)
        ok = fail(QStringLiteral("cannot set the mode of %1").arg(temp));
    out.close();
    if (!ok) {
        QFile::remove(temp);
        return false;
    }
    m_staged.append({temp, target});
    return true;
}

bool FileReplacement::commit()
{
    bool ok = true;
    int done = 0;
    for (; done < m_staged.size(); ++done) {
        const Staged& s = m_staged.at(done);
        // rename(2) swaps the name in one step: the old file or the new one, never neither.
        if (::rename(QFile::encodeName(s.temp).constData(), QFile::encodeName(s.target).constData()) != 0) {
            ok = fail(QStringLiteral("cannot replace %1").arg(s.target));
            break;
        }
    }
    m_staged.remove(0, done);
    discard();
    return ok;
}

void FileReplacement::discard()
{
    for (const Staged& s : qAsConst(m_staged))
        QFile::remove(s.temp);
    m_staged.clear();
}
