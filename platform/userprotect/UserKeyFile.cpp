#include "UserKeyFile.h"

#include "UniqueFd.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool readExactly(int fd, char* out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Fills a freshly created file with a random key, private to the user.
bool writeNewKey(int fd)
{
    // The umask may have taken bits away; the checks on reading want exactly 0600.
    unsigned char key[UserKeyFile::kKeySize];
    const bool ok = ::fchmod(fd, 0600) == 0 && RAND_bytes(key, UserKeyFile::kKeySize) == 1 &&
                    writeAll(fd, reinterpret_cast<const char*>(key), UserKeyFile::kKeySize) &&
                    ::fsync(fd) == 0;
    OPENSSL_cleanse(key, UserKeyFile::kKeySize);
    return ok;
}

bool isPrivateKeyFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 &&
           st.st_size == UserKeyFile::kKeySize;
}

} // namespace

UserKeyFile::UserKeyFile(QString path) : m_path(std::move(path)) {}

QByteArray UserKeyFile::read() const
{
    const QByteArray native = QFile::encodeName(m_path);
    const UniqueFd file(::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        if (errno != ENOENT)
            qWarning() << "key file cannot be opened:" << m_path << std::strerror(errno);
        return {};
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0 || !isPrivateKeyFile(st)) {
        qWarning() << "key file is not private to this user, ignored:" << m_path;
        return {};
    }
    QByteArray key(kKeySize, '\0');
    if (!readExactly(file.get(), key.data(), kKeySize)) {
        qWarning() << "key file cannot be read:" << m_path;
        OPENSSL_cleanse(key.data(), key.size());
        return {};
    }
    return key;
}

QByteArray UserKeyFile::readOrCreate() const
{
    if (!QFileInfo::exists(m_path) && !QFileInfo(m_path).isSymLink())
        create();
    // Read back through the checks in every case: another process may have won the race.
    return read();
}

bool UserKeyFile::create() const
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    const QByteArray target = QFile::encodeName(m_path);
    // Written under a private name first and then linked into place: a reader never
    // sees a half-written key, an interrupted start leaves no empty key file behind, and
    // link() never replaces a key that another process published first.
    QByteArray temp = target + ".XXXXXX";
    UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
    if (!file.valid()) {
        qWarning() << "key file cannot be created:" << m_path << std::strerror(errno);
        return false;
    }
    bool ok = writeNewKey(file.get());
    file.reset();
    if (ok && ::link(temp.constData(), target.constData()) != 0) {
        if (errno != EEXIST)
            qWarning() << "key file cannot be created:" << m_path << std::strerror(errno);
        ok = false;
    } else if (!ok) {
        qWarning() << "key file cannot be written:" << m_path;
    }
    ::unlink(temp.constData());
    return ok;
}
