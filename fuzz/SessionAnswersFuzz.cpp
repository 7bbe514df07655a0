// The session manager's handling of answers (login 10, sync-key check 74, join room 2084,
// microphone check 2085, and others), pushes, time-outs and kick-outs, driven through
// its slots as the request layer would call them. Its connection goes to a port that
// refuses it, so nothing is sent.
//
// One manager serves a long series of inputs: a new one starts and stops a connection
// thread, which under AddressSanitizer takes longer than most inputs. After each input it
// is put back into the state a new manager starts in (reset()). Nothing else of an input
// reaches the next one, as this target never runs an event loop: no timer of the manager
// fires and no queued signal is delivered; the queued ones are dropped.
//
// Input: a script of up to kMaxSteps steps, each a kind byte and its arguments:
//   0 answer:  command choice, result choice (5: a 4-byte result follows), 2-byte body run
//   1 push:    2-byte body run (the 4-byte prefix included)
//   2 time-out: command choice
//   3 kick-out: 1-byte reason run
//   4 login:   1-byte account run, 1-byte password run, hashed flag
//   5 join room, 6 microphone check, 7 logout, 8 connected, 9 disconnected

#include "ByteReader.h"
#include "FuzzEnvironment.h"
#include "PacketCodec.h"
#include "SideThread.h"
#include "VeskManager.h"

#include <google/protobuf/stubs/logging.h>

#include <QCoreApplication>

#include <cstdlib>
#include <iterator>

namespace {

constexpr int kMaxSteps = 64;
const int kCommands[] = {NetCore::CMD_AUTH,
                         NetCore::CMD_CHECK_SYNC_KEY,
                         VeskManager::CMD_CHANNEL_PC_HELPER_ENTER,
                         VeskManager::CMD_CHANNEL_PC_HELPER_MIC_CHECK,
                         NetCore::CMD_HEART_BUMP,
                         NetCore::CMD_SYNC};
const int kResults[] = {0, VeskManager::RESULT_SESSION_EXPIRED, VeskManager::RESULT_TIMEOUT,
                        NetCore::RESULT_UNDECODABLE, VeskManager::RESULT_PARSE_ERROR};

int command(ByteReader& input)
{
    const quint8 choice = input.u8();
    return choice < int(std::size(kCommands)) ? kCommands[choice] : choice;
}

int result(ByteReader& input)
{
    const quint8 choice = input.u8();
    return choice < int(std::size(kResults)) ? kResults[choice] : input.i32();
}

void invoke(VeskManager& manager, const char* slot, QGenericArgument a = {}, QGenericArgument b = {},
            QGenericArgument c = {}, QGenericArgument d = {})
{
    if (!QMetaObject::invokeMethod(&manager, slot, Qt::DirectConnection, a, b, c, d))
        FuzzEnvironment::fail(slot);
}

// What the windows rely on, checked as each signal goes out.
void watch(VeskManager& manager)
{
    VeskManager* m = &manager;
    QObject::connect(m, &VeskManager::sigVeskOnLoginResponse, [m](int ret, const QString&) {
        // A login succeeds only with a user, and the codec sends as that user.
        if (ret == 0)
            FUZZ_CHECK(m->authInfo.uid != 0 && quint32(PacketCodec::instance().uid()) == m->authInfo.uid);
    });
    // A joined room is the room the session keeps; a refusal names none or the unchanged one.
    QObject::connect(m, &VeskManager::sigVeskOnJoinRoom, [m](int ret, uint32_t channel, const QString&) {
        FUZZ_CHECK(channel == m->currentChannelId || (ret != 0 && channel == 0));
    });
    QObject::connect(m, &VeskManager::sigVeskOnCheckMic,
                     [](int ret, uint32_t channel, const QString&) { FUZZ_CHECK(ret == 0 || channel == 0); });
    // Whatever ends the room or the session forgets the room first.
    QObject::connect(m, &VeskManager::sigVeskOnKickout,
                     [m](const QString&) { FUZZ_CHECK(m->currentChannelId == 0); });
    QObject::connect(m, &VeskManager::sigVeskOnQuitRoom,
                     [m](const QString&) { FUZZ_CHECK(m->currentChannelId == 0); });
    QObject::connect(m, &VeskManager::sigVeskOnRoomDismiss, [m] { FUZZ_CHECK(m->currentChannelId == 0); });
}

void step(VeskManager& manager, ByteReader& input, int seq)
{
    switch (input.u8() % 10) {
    case 0: {
        const int cmd = command(input);
        const int ret = result(input);
        const QByteArray body = input.run16();
        invoke(manager, "OnResponse", Q_ARG(int, ret), Q_ARG(int, cmd), Q_ARG(int, seq),
               Q_ARG(QByteArray, body));
        break;
    }
    case 1:
        invoke(manager, "OnPush", Q_ARG(QByteArray, input.run16()));
        break;
    case 2:
        invoke(manager, "OnCmdTimeout", Q_ARG(int, command(input)), Q_ARG(int, seq),
               Q_ARG(QByteArray, QByteArray()));
        break;
    case 3:
        invoke(manager, "OnKickout", Q_ARG(QString, QString::fromUtf8(input.run8())));
        break;
    case 4: {
        const QString account = QString::fromUtf8(input.run8());
        const QString password = QString::fromUtf8(input.run8());
        manager.Login(account, password, input.u8() & 1);
        break;
    }
    case 5:
        manager.JoinRoom();
        break;
    case 6:
        manager.CheckMic();
        break;
    case 7:
        manager.Logout();
        break;
    case 8:
        invoke(manager, "OnConnected");
        break;
    default:
        invoke(manager, "OnDisconnected");
        break;
    }
}

// A manager serves this many inputs, then a new one takes over: the request layer's
// sequence number, which no reset reaches, stays far from its limit however long a run.
constexpr int kInputsPerManager = 100000;

VeskManager* g_manager = nullptr;
SideThread* g_connection = nullptr;
int g_inputsServed = 0;

// Puts the manager back into the state a new one starts in. The request layer keeps its
// session (uid, generation, requests waiting for the connection) where only a logout
// reaches it; the codec, the user record and the room are set here as well, so that
// nothing depends on what a logout clears besides. Of the settings only the credential
// of a login in progress is ever read back; the saved account is emptied too.
void reset()
{
    VeskManager& manager = *g_manager;
    manager.Logout();
    manager.authInfo = VeskAuthInfo();
    manager.currentChannelId = 0;
    AppSettings& settings = *manager.settings();
    settings.TakePendingPassword();
    settings.SaveAccount(QString(), QString());
    PacketCodec::instance().setUid(0);
    PacketCodec::instance().setSessionKey(QByteArray());
    // The drops a logout asks of the connection thread, handled and freed within the input.
    g_connection->drain();
    // Queued signals (failed requests, connection news) and the settings store's request to
    // be written out: none is ever delivered, as no event loop runs here. The store is
    // written when the manager goes, at exit.
    QCoreApplication::removePostedEvents(nullptr);
}

void createManager()
{
    g_connection = new SideThread([] { g_manager = new VeskManager; });
    watch(*g_manager);
    reset();
    g_inputsServed = 0;
}

// Before the application object goes: the connection thread uses it.
void destroyManager()
{
    delete g_manager;
    g_manager = nullptr;
    delete g_connection;
    g_connection = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::setUp(argc, argv);
    // The protobuf library's complaints about partial messages go to stderr otherwise.
    google::protobuf::SetLogHandler(nullptr);
    createManager();
    std::atexit(destroyManager);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_inputsServed == kInputsPerManager) {
        destroyManager();
        createManager();
    }
    ++g_inputsServed;
    ByteReader input(data, size);
    for (int i = 0; i < kMaxSteps && !input.atEnd(); ++i)
        step(*g_manager, input, i + 1);
    reset();
    return 0;
}
