// The decoding of protected credentials. Three kinds of input, by the first byte:
//   0: a stored text (UTF-8) and its place (1-byte run first), decoded under the known key;
//   1: a secret and its place, which must come back whole from its protected form, never
//      under another place, and whose protected form never looks like a plain hash;
//   2: the settings file's text after "[users]\nveskpwd=", read as the settings store
//      reads the saved credential.

#include "AppSettings.h"
#include "ByteReader.h"
#include "FuzzEnvironment.h"
#include "UserDataProtector.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace {

QString keyFile()
{
    return QDir(FuzzEnvironment::root()).filePath(QString::fromLatin1(AppSettings::kKeyFileName));
}

// The key the seed values are protected with (fuzz/make-corpus.py uses the same):
// the bytes 0, 1, ..., 31.
void writeKnownKey()
{
    QByteArray key;
    for (int i = 0; i < UserKeyFile::kKeySize; ++i)
        key.append(char(i));
    QFile file(keyFile());
    if (!file.open(QIODevice::WriteOnly) || file.write(key) != key.size())
        FuzzEnvironment::fail("cannot write the key file");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void decode(ByteReader& input)
{
    const QByteArray place = input.run8();
    const QString stored = QString::fromUtf8(input.rest());
    const UserDataProtector protector(keyFile());
    const std::optional<QByteArray> plain = protector.unprotect(stored, place);
    if (plain)
        FUZZ_CHECK(UserDataProtector::looksProtected(stored));
}

void roundTrip(ByteReader& input)
{
    static const QRegularExpression plainHash(QStringLiteral("\\A[0-9A-Fa-f]{32}\\z"));
    const QByteArray place = input.run8();
    const QByteArray secret = input.rest();
    const UserDataProtector protector(keyFile());
    const QString stored = protector.protect(secret, place);
    FUZZ_CHECK(UserDataProtector::looksProtected(stored));
    FUZZ_CHECK(!plainHash.match(stored).hasMatch());
    const std::optional<QByteArray> plain = protector.unprotect(stored, place);
    FUZZ_CHECK(plain && *plain == secret);
    FUZZ_CHECK(!protector.unprotect(stored, place + "/other"));
}

void settingsFile(ByteReader& input)
{
    // A new name each time: QSettings keeps parsed files by name, size and time stamp,
    // so rewriting one file could hand back the text of an earlier input.
    static int count = 0;
    const QString path =
        QDir(FuzzEnvironment::root()).filePath(QStringLiteral("app_setting-%1.ini").arg(++count));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        FuzzEnvironment::fail("cannot write the settings file");
    file.write("[users]\nveskpwd=" + input.rest());
    file.close();
    {
        AppSettings settings(path);
        settings.Load();
        QString account;
        QString credential;
        settings.GetAccount(account, credential);
    }
    QFile::remove(path);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::setUp(argc, argv);
    writeKnownKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader input(data, size);
    switch (input.u8() % 3) {
    case 0:
        decode(input);
        break;
    case 1:
        roundTrip(input);
        break;
    default:
        settingsFile(input);
        break;
    }
    return 0;
}
