// The reading of deploy.ini: the input is the file. Every setting is read back; a port,
// an app sign or an ID that the file gets wrong falls back to its default. The chat
// server's key, when short enough to be cheap, goes through the login's RSA encryption.

#include "BodyCodec.h"
#include "DeploySettings.h"
#include "FuzzEnvironment.h"

#include <QFile>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::setUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QFile file(FuzzEnvironment::deployIni());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        FuzzEnvironment::fail("cannot write deploy.ini");
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();

    DeploySettings& settings = DeploySettings::instance();
    settings.reload();
    settings.chatHost();
    FUZZ_CHECK(settings.chatPort() != 0);
    FUZZ_CHECK(settings.mediaServerPort() != 0);
    FUZZ_CHECK(settings.mediaAppSign().size() == 32);
    settings.mediaAppId();
    settings.apiBaseUrl();
    settings.ipEchoUrl();
    settings.mediaServerHost();
    settings.uploadHost();
    settings.organization();
    settings.tlsCaFile();

    const QByteArray modulus = settings.rsaModulus();
    const QByteArray exponent = settings.rsaExponent();
    // Up to 2048-bit keys with small exponents; larger ones only cost time.
    if (modulus.size() <= 512 && exponent.size() <= 8) {
        const QByteArray body("login request body");
        QByteArray out;
        BodyCodec::rsaEncryptBody(body.constData(), body.size(), &out, modulus.constData(),
                                  exponent.constData());
    }
    return 0;
}
