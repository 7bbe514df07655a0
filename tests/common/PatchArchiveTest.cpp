/*
 * Tests PatchArchive on zips built by PatchZip. open() must check the whole entry list before
 * anything is written, and extraction follows archive order. A failure in the middle of unpacking
 * removes what was already written. Errors are marked as this machine's trouble (isLocalFailure)
 * or as the archive's fault. Each case uses home/patch.zip and unpacks into home/out. everything()
 * checks that refused or damaged archives leave nothing behind, and md5 helpers compare a whole
 * file to a digest.
 */
#include "PatchArchive.h"
#include "PatchZip.h"
#include "TestEnvironment.h"
#include "TestFiles.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using TestFiles::read;

class PatchArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = TestEnvironment::home();
        m_zip = m_dir + QStringLiteral("/patch.zip");
        m_out = m_dir + QStringLiteral("/out");
        QDir().mkpath(m_out);
    }

    // Builds a well-formed archive from entries at the fixture's zip path.
    bool writeZip(const QList<PatchZip::Entry>& entries) { return PatchZip::write(m_zip, entries); }

    // Writes bytes as they are, for damaged, empty or foreign archive contents.
    bool writeBytes(const QByteArray& bytes)
    {
        QFile f(m_zip);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }

    // Every file and folder below home, apart from the zip itself.
    QStringList everything() const
    {
        QStringList found;
        QDirIterator it(m_dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Leaves out the zip and the out folder itself, along with entries whose paths start
            // with tmp, a dot or runtime. Anything unpacked below out is still listed.
            if (path != m_zip && path != m_out && !path.startsWith(m_dir + QStringLiteral("/tmp")) &&
                !path.startsWith(m_dir + QStringLiteral("/.")) &&
                !path.startsWith(m_dir + QStringLiteral("/runtime")))
                found << path;
        }
        return found;
    }

    QString m_dir;
    QString m_zip;
    QString m_out;
};

TEST_F(PatchArchiveTest, UnpacksFoldersAndFilesInArchiveOrder)
{
    // The list has a bare folder entry, a file inside it, a program with mode 0755, and a file
    // whose folders have no entries of their own.
    ASSERT_TRUE(writeZip({PatchZip::folder("Resources/"), PatchZip::file("Resources/a.png", "png"),
                          PatchZip::file("VeskPublisher", "#!/bin/sh\n", 0755),
                          PatchZip::file("deep/x/y.txt", "y")}));
    PatchArchive archive(m_zip);
    ASSERT_TRUE(archive.open()) << archive.error().toStdString();
    EXPECT_EQ(archive.entryNames(),
              QStringList({"Resources/", "Resources/a.png", "VeskPublisher", "deep/x/y.txt"}));

    // Paths come back in archive order, with a folder kept as its name with its trailing slash.
    const QStringList paths = archive.extractAll(m_out);
    EXPECT_EQ(paths, QStringList({m_out + "/Resources/", m_out + "/Resources/a.png", m_out + "/VeskPublisher",
                                  m_out + "/deep/x/y.txt"}));
    EXPECT_EQ(read(m_out + "/Resources/a.png"), QByteArray("png"));
    EXPECT_EQ(read(m_out + "/deep/x/y.txt"), QByteArray("y"));
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(m_out + "/VeskPublisher").constData(), &st), 0);
    // The 0755 given in the archive is applied to the unpacked file.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "a program keeps its run bit";
    ASSERT_EQ(stat(QFile::encodeName(m_out + "/Resources/a.png").constData(), &st), 0);
    // a.png was given no mode in the archive and ends up 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PatchArchiveTest, ExtractsOneEntryByItsWholeName)
{
    ASSERT_TRUE(
        writeZip({PatchZip::file("bin/VeskUpdater", "nested"), PatchZip::file("VeskUpdater", "top")}));
    PatchArchive archive(m_zip);
    ASSERT_TRUE(archive.open());
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    // The top-level VeskUpdater is picked, not bin/VeskUpdater, which only ends with that name.
    ASSERT_TRUE(archive.extractEntry("VeskUpdater", out));
    EXPECT_EQ(out.data(), QByteArray("top"));

    QBuffer none;
    none.open(QIODevice::WriteOnly);
    // Matching is case-sensitive, and a folder name is not an extractable entry.
    EXPECT_FALSE(archive.extractEntry("veskupdater", none));
    EXPECT_FALSE(archive.extractEntry("bin/", none));
}

// One unsafe entry, labelled for the test name and printout.
struct UnsafeCase
{
    const char* label;
    PatchZip::Entry entry;
};

void PrintTo(const UnsafeCase& c, std::ostream* os)
{
    *os << c.label;
}

class UnsafeEntries : public PatchArchiveTest, public ::testing::WithParamInterface<UnsafeCase>
{
};

// Whatever the bad entry, nothing at all is written, not even the good entries before it.
TEST_P(UnsafeEntries, AreRefusedBeforeAnythingIsWritten)
{
    // The bad entry sits between good ones, so a refusal with nothing written shows that every
    // entry was checked at open(), before any write.
    ASSERT_TRUE(writeZip({PatchZip::file("good.txt", "good"), PatchZip::folder("sub/"), GetParam().entry,
                          PatchZip::file("after.txt", "after")}));
    PatchArchive archive(m_zip);
    EXPECT_FALSE(archive.open());
    EXPECT_FALSE(archive.error().isEmpty());
    // Unsafe names are the archive's fault, not a problem of this machine.
    EXPECT_FALSE(archive.isLocalFailure()) << "the archive's own fault";
    EXPECT_TRUE(archive.entryNames().isEmpty());
    EXPECT_TRUE(archive.extractAll(m_out).isEmpty());
    EXPECT_EQ(everything(), QStringList());
    // The Absolute case names this path, so its absence shows nothing escaped the out folder.
    EXPECT_FALSE(QFile::exists("/tmp/vesk-zip-slip-evil")) << "nothing lands outside";
}

// Covers ".." at the start, middle and end, absolute and drive-letter names, backslash separators,
// links to outside or upward, a special file, and an empty name. In the Fifo entry, 0010000 is the
// FIFO type bits of a stat mode, combined with 0644.
INSTANTIATE_TEST_SUITE_P(
    Names, UnsafeEntries,
    ::testing::Values(UnsafeCase{"ParentFolder", PatchZip::file("../evil.txt", "x")},
                      UnsafeCase{"ParentFolderInside", PatchZip::file("sub/../../evil.txt", "x")},
                      UnsafeCase{"ParentFolderAtEnd", PatchZip::folder("sub/../")},
                      UnsafeCase{"Absolute", PatchZip::file("/tmp/vesk-zip-slip-evil", "x")},
                      UnsafeCase{"DriveName", PatchZip::file("C:/evil.txt", "x")},
                      UnsafeCase{"DriveRelative", PatchZip::file("c:evil.txt", "x")},
                      UnsafeCase{"Backslash", PatchZip::file("sub\\..\\..\\evil.txt", "x")},
                      UnsafeCase{"SymbolicLink", PatchZip::symlink("link", "/tmp")},
                      UnsafeCase{"SymbolicLinkInFolder", PatchZip::symlink("sub/link", "../..")},
                      UnsafeCase{"Fifo", PatchZip::Entry{"pipe", QByteArray(), 0010644}},
                      UnsafeCase{"Empty", PatchZip::file("", "x")}),
    [](const ::testing::TestParamInfo<UnsafeCase>& info) { return std::string(info.param.label); });

TEST_F(PatchArchiveTest, DamagedEmptyOrForeignFilesAreNoPatch)
{
    // good has one real entry and empty has none; both are complete archives.
    const QByteArray good = PatchZip::build({PatchZip::file("a.txt", "first-entry-data")});
    const QByteArray empty = PatchZip::build({});
    // A non-empty build keeps the empty-archive case apart from the zero-byte case.
    ASSERT_FALSE(good.isEmpty());
    ASSERT_FALSE(empty.isEmpty());
    // No bytes, plain text, an archive with no entries, and two truncations of good; the last cuts
    // 12 bytes from the end, where a zip keeps its closing record.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("not a zip at all"), empty,
                                    good.left(good.size() / 2), good.left(good.size() - 12)}) {
        ASSERT_TRUE(writeBytes(bytes));
        PatchArchive archive(m_zip);
        EXPECT_FALSE(archive.open()) << bytes.size();
        // Every one of these is the archive's fault.
        EXPECT_FALSE(archive.isLocalFailure()) << bytes.size();
    }
}

TEST_F(PatchArchiveTest, DamagedDataRemovesWhatWasUnpacked)
{
    const QByteArray zip = PatchZip::build({PatchZip::folder("dir/"), PatchZip::file("dir/one.txt", "one"),
                                            PatchZip::file("two.txt", "second-entry-data")});
    // Only the data of two.txt is damaged. The directory still reads, so open() succeeds, but
    // unpacking fails after dir/ and dir/one.txt were written.
    ASSERT_TRUE(writeBytes(PatchZip::damaged(zip, "second-entry-data")));
    PatchArchive archive(m_zip);
    ASSERT_TRUE(archive.open()) << "the directory is intact";
    EXPECT_TRUE(archive.extractAll(m_out).isEmpty());
    EXPECT_FALSE(archive.error().isEmpty());
    // What was unpacked before the failure has been removed again.
    EXPECT_EQ(everything(), QStringList());

    QBuffer out;
    out.open(QIODevice::WriteOnly);
    EXPECT_FALSE(archive.extractEntry("two.txt", out));
    EXPECT_FALSE(archive.isLocalFailure());
}

// What fails on this machine says nothing about the archive: the same archive may do
// another time.
TEST_F(PatchArchiveTest, TroubleOfThisMachineIsToldApartFromTheArchivesFault)
{
    // A missing zip is this machine's trouble.
    PatchArchive missing(m_dir + "/missing.zip");
    EXPECT_FALSE(missing.open());
    EXPECT_TRUE(missing.isLocalFailure()) << missing.error().toStdString();

    const QByteArray zip =
        PatchZip::build({PatchZip::file("one.txt", "one"), PatchZip::file("two.txt", "two-data")});
    ASSERT_TRUE(writeBytes(PatchZip::damaged(zip, "two-data")));
    PatchArchive archive(m_zip);
    ASSERT_TRUE(archive.open());
    // A buffer opened read-only takes no bytes, so the write of one.txt fails on our side.
    QBuffer full; // takes no bytes
    full.open(QIODevice::ReadOnly);
    EXPECT_FALSE(archive.extractEntry("one.txt", full));
    EXPECT_TRUE(archive.isLocalFailure()) << archive.error().toStdString();
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    EXPECT_FALSE(archive.extractEntry("two.txt", out));
    // The flag reflects the latest failure: the damaged two.txt is the archive's fault again after
    // a local failure.
    EXPECT_FALSE(archive.isLocalFailure()) << "a damaged entry after trouble of ours";

    // An output folder that does not exist is also this machine's trouble.
    EXPECT_TRUE(archive.extractAll(m_dir + "/no-such-folder").isEmpty());
    EXPECT_TRUE(archive.isLocalFailure()) << archive.error().toStdString();
}

TEST_F(PatchArchiveTest, UnpackedSizeIsBounded)
{
    // The limit is static and shared by all archives, so it is saved here and restored below.
    const qint64 limit = PatchArchive::maxTotalSize();
    PatchArchive::setMaxTotalSize(1000);
    // Each entry alone is under 1000 bytes, but 600 + 600 = 1200 exceeds it. open() refuses, so
    // the sizes are summed over the whole archive.
    ASSERT_TRUE(
        writeZip({PatchZip::file("a", QByteArray(600, 'a')), PatchZip::file("b", QByteArray(600, 'b'))}));
    PatchArchive archive(m_zip);
    EXPECT_FALSE(archive.open());
    EXPECT_FALSE(archive.isLocalFailure());
    PatchArchive::setMaxTotalSize(limit);
}

TEST_F(PatchArchiveTest, UnpackingNeverFollowsALinkAlreadyInTheFolder)
{
    QDir().mkpath(m_dir + "/elsewhere");
    // out/sub is already a link to elsewhere, and the entry sub/x.txt would be written through it.
    ASSERT_TRUE(QFile::link(m_dir + "/elsewhere", m_out + "/sub"));
    ASSERT_TRUE(writeZip({PatchZip::file("sub/x.txt", "x")}));
    PatchArchive archive(m_zip);
    ASSERT_TRUE(archive.open());
    EXPECT_TRUE(archive.extractAll(m_out).isEmpty());
    EXPECT_FALSE(QFile::exists(m_dir + "/elsewhere/x.txt"));
}

// Flags for how the test changes the correct digest, and whether it should then match.
struct DigestCase
{
    const char* label;
    bool upper;
    bool empty;
    bool wrong;
    bool matches;
};

void PrintTo(const DigestCase& c, std::ostream* os)
{
    *os << c.label;
}

class Md5Match : public PatchArchiveTest, public ::testing::WithParamInterface<DigestCase>
{
};

TEST_P(Md5Match, ComparesTheWholeFileWithoutRegardToCase)
{
    const QByteArray bytes("patch bytes");
    ASSERT_TRUE(writeBytes(bytes));
    // Starts from the correct digest of the exact file bytes.
    QString md5 = PatchZip::md5(bytes);
    if (GetParam().upper)
        md5 = md5.toUpper();
    // wrong replaces the digest with another file's, and empty then clears it, so every flag is
    // applied in this fixed order.
    if (GetParam().wrong)
        md5 = PatchZip::md5("other bytes");
    if (GetParam().empty)
        md5.clear();
    EXPECT_EQ(PatchArchive::matchesMd5(m_zip, md5), GetParam().matches);
    // md5Hex returns the digest in the same form as PatchZip::md5, whatever case was tested.
    EXPECT_EQ(PatchArchive::md5Hex(m_zip), PatchZip::md5(bytes));
}

// Upper case still matches; an empty or wrong digest does not.
INSTANTIATE_TEST_SUITE_P(Digests, Md5Match,
                         ::testing::Values(DigestCase{"LowerCase", false, false, false, true},
                                           DigestCase{"UpperCase", true, false, false, true},
                                           DigestCase{"Empty", false, true, false, false},
                                           DigestCase{"Wrong", false, false, true, false}),
                         [](const ::testing::TestParamInfo<DigestCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(PatchArchiveTest, AMissingFileMatchesNothing)
{
    EXPECT_TRUE(PatchArchive::md5Hex(m_dir + "/missing.zip").isEmpty());
    // Even the digest of empty content fails, so a missing file is not treated as an empty one.
    EXPECT_FALSE(PatchArchive::matchesMd5(m_dir + "/missing.zip", PatchZip::md5(QByteArray())));
}

} // namespace
