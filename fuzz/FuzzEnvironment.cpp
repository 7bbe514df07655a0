#include "FuzzEnvironment.h"

#include "DeploySettings.h"
#include "PrivateHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

QString g_root;

void quietHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Qt aborts after a fatal message; its text says why.
    if (type == QtFatalMsg)
        std::fprintf(stderr, "fatal: %s\n", qUtf8Printable(message));
}

void setEnv(const char* name, const QString& value)
{
    qputenv(name, QFile::encodeName(value));
}

// A loopback port that is bound but never listens: a connection to it is refused at
// once, and no other program can take it while this process lives.
quint16 reserveClosedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        FuzzEnvironment::fail("cannot reserve a local port");
    return ntohs(address.sin_port);
}

// Threads the code under test starts get a small stack: AddressSanitizer clears the shadow
// of a whole stack when a thread ends, which for the default 8 MiB costs more than most
// inputs where a target starts one for an input. Their own work needs little.
void smallThreadStacks()
{
    constexpr size_t kStack = 1024 * 1024;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, kStack) != 0 ||
        pthread_setattr_default_np(&attributes) != 0)
        FuzzEnvironment::fail("cannot set the threads' stack size");
    pthread_attr_destroy(&attributes);
}

void removeRoot()
{
    if (!g_root.isEmpty())
        QDir(g_root).removeRecursively();
}

} // namespace

void FuzzEnvironment::setUp(int* argc, char*** argv)
{
    qInstallMessageHandler(quietHandler);
    smallThreadStacks();

    const QByteArray base = QFile::encodeName(qEnvironmentVariable("TMPDIR", QStringLiteral("/tmp")));
    QByteArray pattern = base + "/vesk-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        fail("cannot create the private folder");
    g_root = QFile::decodeName(pattern);
    std::atexit(removeRoot);

    PrivateHome::enter(g_root);

    QFile ini(deployIni());
    if (!ini.open(QIODevice::WriteOnly))
        fail("cannot write deploy.ini");
    ini.write(QStringLiteral("[chat]\nhost=127.0.0.1\nport=%1\n").arg(reserveClosedPort()).toUtf8());
    ini.close();
    setEnv("VESK_DEPLOY_INI", deployIni());
    DeploySettings::instance().reload();

    // Qt keeps the argument count by reference; libFuzzer's own flags are not Qt's.
    static int qtArgc = 1;
    static char* qtArgv[] = {*argc > 0 ? (*argv)[0] : const_cast<char*>("fuzz"), nullptr};
    static QCoreApplication app(qtArgc, qtArgv);
    QCoreApplication::setApplicationName(QStringLiteral("VeskPublisher"));
    QCoreApplication::setOrganizationName(DeploySettings::instance().organization());
    QCoreApplication::setApplicationVersion(QStringLiteral(VESK_FUZZ_VERSION));
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

QString FuzzEnvironment::root()
{
    return g_root;
}

QString FuzzEnvironment::deployIni()
{
    return g_root + QStringLiteral("/deploy.ini");
}

QString FuzzEnvironment::dataDir()
{
    return QStringLiteral(VESK_FUZZ_DATA_DIR);
}

void FuzzEnvironment::fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
