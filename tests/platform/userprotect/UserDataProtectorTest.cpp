/*
 * Exercises UserDataProtector, which turns a value into a "dp1:"-prefixed stored string tied to a
 * place and opens it again only for the same place, using a key file that is created on first
 * protect. Each test builds fresh protectors over one key path under the test home, so every call
 * acts like a new program start sharing only the file on disk. The tests pin the key file's mode,
 * size and owner and reject tampered stored forms. They also require refusing a key file that is
 * not the user's private regular file and never following a dangling link. Last, they check that
 * concurrent first use through UserKeyFile settles on a single key.
 */
#include "UserDataProtector.h"
#include "UserKeyFile.h"

#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The value to protect. The tests only compare it back, or check that it does not show up in the
// stored form.
const QByteArray kSecret = "0123456789abcdef0123456789abcdef";
// The place a value is bound to; unprotect under any other place must fail.
const QByteArray kPlace = "/users/veskpwd";

class UserDataProtectorTest : public ::testing::Test
{
protected:
    // Every protector in this suite shares this one key file path, which is what ties separate
    // calls together.
    QString keyPath() const { return TestEnvironment::home() + QStringLiteral("/data/app/secret.key"); }
    UserDataProtector protector() const { return UserDataProtector(keyPath()); }

    // This rewrites a key file with exact content and mode. Removing it first makes the write
    // create a new file instead of reusing what sits at the path. The chmod afterwards sets the
    // mode regardless of the umask.
    static void writeFile(const QString& path, const QByteArray& bytes, mode_t mode)
    {
        QFile::remove(path);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }
};

TEST_F(UserDataProtectorTest, RoundTripCreatesPrivateKeyFile)
{
    // The stored form is text with a version prefix, and the plain secret must not appear inside
    // it.
    const QString stored = protector().protect(kSecret, kPlace);
    ASSERT_TRUE(stored.startsWith(QStringLiteral("dp1:")));
    EXPECT_FALSE(stored.contains(QString::fromLatin1(kSecret)));

    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(keyPath()).constData(), &st), 0);
    // Only the owner's read and write bits may be set, and the file holds exactly 32 key bytes
    // owned by the effective user.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // A second protector on the same file (the next program start) opens it.
    const std::optional<QByteArray> plain = protector().unprotect(stored, kPlace);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, kSecret);
}

TEST_F(UserDataProtectorTest, EmptyValueRoundTrips)
{
    // Even an empty value gives a non-empty stored form, and it opens back to an empty array
    // rather than to nothing.
    const QString stored = protector().protect(QByteArray(), kPlace);
    ASSERT_FALSE(stored.isEmpty());
    const std::optional<QByteArray> plain = protector().unprotect(stored, kPlace);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->isEmpty());
}

TEST_F(UserDataProtectorTest, SameValueGivesDifferentStoredForms)
{
    // A repeated nonce under GCM would leak the key stream.
    EXPECT_NE(protector().protect(kSecret, kPlace), protector().protect(kSecret, kPlace));
}

TEST_F(UserDataProtectorTest, KeyFileIsKeptAcrossProtects)
{
    const QString first = protector().protect(kSecret, kPlace);
    // A second protect must reuse the existing key. If it replaced the key, the first stored value
    // would no longer open.
    protector().protect("other", kPlace);
    EXPECT_TRUE(protector().unprotect(first, kPlace).has_value());
}

TEST_F(UserDataProtectorTest, ValueMovedToAnotherPlaceDoesNotOpen)
{
    const QString stored = protector().protect(kSecret, kPlace);
    EXPECT_FALSE(protector().unprotect(stored, "/users/tmp").has_value());
}

TEST_F(UserDataProtectorTest, MalformedStoredFormsDoNotOpen)
{
    const QString good = protector().protect(kSecret, kPlace);
    QString flipped = good;
    // One character near the end of the encoded payload is changed. Writing 'B' over an 'A', and
    // 'A' over anything else, guarantees the text really differs.
    const int last = flipped.size() - 3;
    flipped[last] = flipped[last] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');

    // The bad forms are: empty; the raw secret without a prefix; the prefix alone; a non-base64
    // payload; random-looking bytes; the good form without its prefix; the good form truncated by
    // 8 characters; and the flipped form.
    const QString cases[] = {
        QString(),
        QString::fromLatin1(kSecret),
        QStringLiteral("dp1:"),
        QStringLiteral("dp1:!!!notbase64!!!"),
        QStringLiteral("dp1:") + QString::fromLatin1(QByteArray(20, 'x').toBase64()),
        good.mid(4),
        good.left(good.size() - 8),
        flipped,
    };
    for (const QString& stored : cases)
        EXPECT_FALSE(protector().unprotect(stored, kPlace).has_value()) << stored.toStdString();
}

TEST_F(UserDataProtectorTest, UnprotectNeverCreatesKey)
{
    // The payload is 40 bytes of well-formed base64 under the right prefix. The key file does not
    // exist yet, and unprotect must fail without creating it.
    EXPECT_FALSE(
        protector()
            .unprotect(QStringLiteral("dp1:") + QString::fromLatin1(QByteArray(40, 'k').toBase64()), kPlace)
            .has_value());
    EXPECT_FALSE(QFileInfo::exists(keyPath()));
}

// Values protected for one user must not open with a key file that is not that
// user's private file, nor under another key.
TEST_F(UserDataProtectorTest, KeyFileThatIsNotPrivateIsRefused)
{
    using Spoil = std::function<void(const QString& path, const QByteArray& key)>;
    // Each case names one way to spoil the key file, whether it needs root, and the action that
    // spoils it.
    struct Case
    {
        const char* name;
        bool needsRoot;
        Spoil spoil;
    };
    // This returns a spoiler that only changes the mode of the key file in place.
    const auto chmodTo = [](mode_t mode) {
        return
            [mode](const QString& p, const QByteArray&) { ::chmod(QFile::encodeName(p).constData(), mode); };
    };
    const std::vector<Case> cases = {
        {"readable by group", false, chmodTo(0640)},
        {"readable by all", false, chmodTo(0644)},
        {"read-only", false, chmodTo(0400)},
        {"different key", false,
         [](const QString& p, const QByteArray& key) {
             // XOR with a nonzero byte always changes the first byte, so the file is private but
             // holds a different key of the right size.
             QByteArray other = key;
             other[0] = char(other[0] ^ 0x5a);
             writeFile(p, other, 0600);
         }},
        {"too long", false, [](const QString& p, const QByteArray& key) { writeFile(p, key + "x", 0600); }},
        {"symbolic link", false,
         [](const QString& p, const QByteArray& key) {
             // The real key goes to a private file next to the path, and the path becomes a link
             // to it. Content and mode are right, but the path itself is a link.
             const QString target = p + QStringLiteral(".real");
             writeFile(target, key, 0600);
             QFile::remove(p);
             QFile::link(target, p);
         }},
        {"other owner", true,
         [](const QString& p, const QByteArray&) {
             ::chown(QFile::encodeName(p).constData(), 65534, 65534);
         }},
    };
    // Each case starts from a freshly created key. Both the key and any ".real" target are removed
    // first, so no state from the previous case remains.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue; // only root can hand a file to someone else
        QFile::remove(keyPath());
        QFile::remove(keyPath() + QStringLiteral(".real"));
        const QString stored = protector().protect(kSecret, kPlace);
        ASSERT_FALSE(stored.isEmpty());
        // The key is read back before spoiling, so the spoilers can write it, or a variant of it,
        // elsewhere.
        QFile keyFile(keyPath());
        ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
        const QByteArray key = keyFile.readAll();
        keyFile.close();

        c.spoil(keyPath(), key);

        EXPECT_FALSE(protector().unprotect(stored, kPlace).has_value());
    }
}

TEST_F(UserDataProtectorTest, ProtectRefusesToUseOrReplaceSpoiledKeyFile)
{
    ASSERT_FALSE(protector().protect(kSecret, kPlace).isEmpty());
    ::chmod(QFile::encodeName(keyPath()).constData(), 0644);
    // Protect must fail, returning an empty string, rather than use the exposed key or write a new
    // one over it.
    EXPECT_TRUE(protector().protect(kSecret, kPlace).isEmpty());
    // The foreign file is left alone for the user to look at, not silently replaced.
    EXPECT_TRUE(QFileInfo::exists(keyPath()));
}

TEST_F(UserDataProtectorTest, DanglingLinkIsNotFollowedWhenCreating)
{
    // The key path becomes a link to a file that does not exist yet. Following it while creating
    // the key would create the target.
    QDir().mkpath(QFileInfo(keyPath()).absolutePath());
    const QString target = TestEnvironment::home() + QStringLiteral("/elsewhere.key");
    ASSERT_TRUE(QFile::link(target, keyPath()));
    EXPECT_TRUE(protector().protect(kSecret, kPlace).isEmpty());
    // The failed protect must leave no file at the link's target.
    EXPECT_FALSE(QFileInfo::exists(target));
}

// Two program starts may ask for the key at the same moment: each must get the one key
// that ends up in the file, never a half-written file or a key of its own.
TEST_F(UserDataProtectorTest, ConcurrentFirstUseAgreesOnOneKey)
{
    // The race is repeated over many rounds, each on its own key path so every round is a true
    // first use.
    constexpr int kRounds = 50;
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const QString path = keyPath() + QString::number(round);
        std::atomic<int> ready{0};
        std::vector<QByteArray> keys(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // Each thread builds its UserKeyFile before the barrier, so only readOrCreate runs
                // in the contended window.
                const UserKeyFile file(path);
                // The counter works as a spin barrier: no thread calls readOrCreate until all four
                // have arrived, which makes the calls overlap as closely as possible.
                ++ready;
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                keys[size_t(i)] = file.readOrCreate();
            });
        }
        for (std::thread& t : threads)
            t.join();
        // The file read after all threads join must hold a full-size key, and every thread's
        // result must equal it.
        const QByteArray inFile = UserKeyFile(path).read();
        ASSERT_EQ(inFile.size(), UserKeyFile::kKeySize);
        for (const QByteArray& key : keys)
            ASSERT_EQ(key, inFile);
    }
}

} // namespace
