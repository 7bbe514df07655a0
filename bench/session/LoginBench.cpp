// The login round trip against the chat service named by deploy.ini, one side per
// process so that the bench runner can alternate the two:
//
//   vesk_login_bench --side=product|raw [--logins=N] [--account=A] [--password=P]
//
// product: the session manager as the program has it (its request layer and connection
//   thread, the packet codec, the program's log handler writing its log file), from
//   VeskManager::Login to sigVeskOnLoginResponse.
// raw: the least a client must do for the same answer: one RSA encryption of the same
//   login message, written with its headers on a blocking socket, and the whole answer
//   read back (not decrypted).
//
// Both sides log in on a connection of their own, opened a moment before the clock starts
// (as a user types), so the service does the same work for both from the same idle state.
// The first login of a process warms the libraries up and is not printed; each of the next
// N prints "login_us <microseconds>".

#include "DeploySettings.h"
#include "LogHandler.h"
#include "PacketCodec.h"
#include "ProgramVersion.h"
#include "VersionNumbers.h"
#include "VeskManager.h"

#include "auth.pb.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QTimer>

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kAppId = 13;
constexpr int kLoginCmd = 10;
constexpr int kConnectMs = 10000;
constexpr int kAnswerMs = 10000;
// The request layer greets a new connection with a heartbeat, and a login sent before its
// answer waits behind it. A user types first; so does the bench, on both sides.
constexpr int kGreetingMs = 300;
const char kVersion[] = VESK_VERSION;

struct Options
{
    QString side;
    int logins = 20;
    QString account = QStringLiteral("13800000001");
    QString password = QStringLiteral("123456");
};

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray deviceId()
{
    return QByteArray(16, '\x42');
}

// ---- product --------------------------------------------------------------------------------

// One login on a fresh session manager once it is connected; -1 when it failed.
std::int64_t productLogin(const Options& options)
{
    VeskManager manager;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (manager.connectionState() != 3) {
        QObject::connect(&manager, &VeskManager::sigVeskOnConnected, &loop, &QEventLoop::quit);
        limit.start(kConnectMs);
        loop.exec();
        if (manager.connectionState() != 3)
            return -1;
    }
    QTimer::singleShot(kGreetingMs, &loop, &QEventLoop::quit);
    loop.exec();
    int result = -1;
    std::int64_t answered = 0;
    // Direct, like the application object's own connection to the login answer.
    QObject::connect(&manager, &VeskManager::sigVeskOnLoginResponse, &loop, [&](int ret, const QString&) {
        answered = nowNs();
        result = ret;
        loop.quit();
    });
    limit.start(kAnswerMs);
    const std::int64_t start = nowNs();
    manager.Login(options.account, options.password, false);
    loop.exec();
    return result == 0 ? (answered - start) / 1000 : -1;
}

// ---- raw ------------------------------------------------------------------------------------

struct EvpKeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

EvpKey publicKey(const QByteArray& modulusHex, const QByteArray& exponentHex)
{
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    BN_hex2bn(&n, modulusHex.constData());
    BN_hex2bn(&e, exponentHex.constData());
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) > 0)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return EvpKey(key);
}

void putBig(std::vector<unsigned char>& out, size_t offset, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[offset + i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
}

std::uint32_t getBig32(const unsigned char* in)
{
    return std::uint32_t(in[0]) << 24 | std::uint32_t(in[1]) << 16 | std::uint32_t(in[2]) << 8 | in[3];
}

// The login request with its 20-byte outer header and its codec frame (frame length,
// 96-byte header, RSA body), as the byte layouts give it.
std::vector<unsigned char> loginPacket(const std::string& plain, const std::vector<unsigned char>& sealed)
{
    constexpr size_t kOuter = 20;
    constexpr size_t kCodec = 96;
    std::vector<unsigned char> packet(kOuter + 4 + kCodec + sealed.size(), 0);
    putBig(packet, 0, packet.size(), 4);
    putBig(packet, 4, kOuter, 2);
    putBig(packet, 6, 2, 2); // outer version
    putBig(packet, 8, kLoginCmd, 4);
    putBig(packet, 12, 1, 4); // seq
    putBig(packet, 20, kCodec + sealed.size(), 4);
    const size_t h = kOuter + 4;
    packet[h] = 0xBD;
    packet[h + 1] = 0x60;
    putBig(packet, h + 2, 1, 2);
    putBig(packet, h + 4, sealed.size(), 4);
    putBig(packet, h + 40, plain.size(), 4);
    putBig(packet, h + 44, std::uint32_t(versionToInt(QString::fromLatin1(kVersion))), 4);
    putBig(packet, h + 48, kLoginCmd, 4);
    const QByteArray device = deviceId();
    std::memcpy(packet.data() + h + 56, device.constData(), 16);
    putBig(packet, h + 72, 3, 2);          // header constant
    putBig(packet, h + 74, 1001, 2);       // zlib
    putBig(packet, h + 76, 2, 2);          // stored, not compressed
    putBig(packet, h + 78, 1, 2);          // RSA
    putBig(packet, h + 86, 0x0035000D, 4); // terminal code
    std::memcpy(packet.data() + h + kCodec, sealed.data(), sealed.size());
    return packet;
}

int connectTo(const QString& host, quint16 port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.toUtf8().constData(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

bool readFully(int fd, unsigned char* out, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::read(fd, out, length);
        if (n <= 0)
            return false;
        out += n;
        length -= size_t(n);
    }
    return true;
}

class RawClient
{
public:
    explicit RawClient(const Options& options)
    {
        const DeploySettings& deploy = DeploySettings::instance();
        m_host = deploy.chatHost();
        m_port = deploy.chatPort();
        m_key = publicKey(deploy.rsaModulus(), deploy.rsaExponent());
        const QByteArray hash =
            QCryptographicHash::hash(options.password.toLatin1(), QCryptographicHash::Md5).toHex();
        orv::AuthReq req;
        req.mutable_base_req()->set_app_id(kAppId);
        req.set_user_phone(options.account.toStdString());
        req.set_pwd(hash.toStdString());
        req.set_login_type(orv::AuthReq::MANUAL);
        req.set_login_account_type(orv::AuthReq::PHONE);
        m_plain = req.SerializeAsString();
    }

    // One login on a connection of its own; -1 when it failed.
    std::int64_t login()
    {
        if (!m_key)
            return -1;
        const int fd = connectTo(m_host, m_port);
        if (fd < 0)
            return -1;
        // As long as the product's connection waits before its login: after a pause the
        // service and both processes start from the same idle machine.
        ::usleep(kGreetingMs * 1000);
        const std::int64_t start = nowNs();
        std::vector<unsigned char> sealed;
        bool ok = seal(sealed);
        if (ok) {
            const std::vector<unsigned char> packet = loginPacket(m_plain, sealed);
            ok = ::write(fd, packet.data(), packet.size()) == ssize_t(packet.size());
        }
        unsigned char outer[20];
        std::uint32_t ret = 1;
        if (ok && readFully(fd, outer, sizeof outer)) {
            const std::uint32_t total = getBig32(outer);
            std::vector<unsigned char> rest(total > 20 ? total - 20 : 0);
            ok = total >= 20 + 4 + 96 && total < (1u << 20) && readFully(fd, rest.data(), rest.size());
            if (ok)
                ret = getBig32(rest.data() + 4 + 44);
        }
        const std::int64_t end = nowNs();
        ::close(fd);
        return ok && ret == 0 ? (end - start) / 1000 : -1;
    }

private:
    bool seal(std::vector<unsigned char>& out)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr);
        size_t length = 0;
        const auto* in = reinterpret_cast<const unsigned char*>(m_plain.data());
        bool ok = ctx && EVP_PKEY_encrypt_init(ctx) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_encrypt(ctx, nullptr, &length, in, m_plain.size()) > 0;
        if (ok) {
            out.resize(length);
            ok = EVP_PKEY_encrypt(ctx, out.data(), &length, in, m_plain.size()) > 0;
            out.resize(length);
        }
        EVP_PKEY_CTX_free(ctx);
        return ok;
    }

    QString m_host;
    quint16 m_port = 0;
    EvpKey m_key;
    std::string m_plain;
};

bool parseOptions(const QStringList& args, Options& options)
{
    for (const QString& arg : args.mid(1)) {
        const QString value = arg.section(QLatin1Char('='), 1);
        if (arg.startsWith(QLatin1String("--side=")))
            options.side = value;
        else if (arg.startsWith(QLatin1String("--logins=")))
            options.logins = value.toInt();
        else if (arg.startsWith(QLatin1String("--account=")))
            options.account = value;
        else if (arg.startsWith(QLatin1String("--password=")))
            options.password = value;
        else
            return false;
    }
    return (options.side == QLatin1String("product") || options.side == QLatin1String("raw")) &&
           options.logins > 0;
}

} // namespace

int main(int argc, char** argv)
{
    LogHandler::storeMainThread();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("VeskPublisher"));
    QCoreApplication::setOrganizationName(DeploySettings::instance().organization());
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
    Options options;
    if (!parseOptions(QCoreApplication::arguments(), options)) {
        std::fprintf(stderr, "usage: %s --side=product|raw [--logins=N] [--account=A] [--password=P]\n",
                     argv[0]);
        return 2;
    }

    const bool product = options.side == QLatin1String("product");
    std::unique_ptr<RawClient> raw;
    if (product) {
        LogHandler::setUp(LogHandler::kPublisherPattern);
        PacketCodec::instance().setDeviceId(deviceId());
        PacketCodec::instance().setClientVersion(versionToInt(QString::fromLatin1(kVersion)));
    } else {
        raw = std::make_unique<RawClient>(options);
    }
    int failed = 0;
    for (int i = 0; i <= options.logins; ++i) {
        const std::int64_t us = product ? productLogin(options) : raw->login();
        if (us < 0)
            ++failed;
        else if (i > 0)
            std::printf("login_us %lld\n", static_cast<long long>(us));
        std::fflush(stdout);
    }
    if (product)
        LogHandler::tearDown();
    if (failed > 0)
        std::fprintf(stderr, "%d logins failed\n", failed);
    return failed > 0 ? 1 : 0;
}
