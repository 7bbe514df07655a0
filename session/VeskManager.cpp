#include "VeskManager.h"

#include "LogText.h"
#include "PacketCodec.h"
#include "ResultMessages.h"

#include "auth.pb.h"
#include "channel_.pb.h"
#include "channel_opt_.pb.h"
#include "push_.pb.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QMetaType>
#include <QStandardPaths>

#include <utility>

namespace {

constexpr int kPushPrefixSize = 4;
constexpr quint32 kMicStateNormal = orv::MicrSpace::MIC_SPACE_NOMAL;

const QString kParseErrorText = QStringLiteral("解析协议错误");
const QString kMicClosedText = QStringLiteral("麦位被关闭");

QString messageOf(int code)
{
    return QString::fromStdString(resultMessage(code));
}

template <typename Message> QByteArray serialized(const Message& message)
{
    const std::string bytes = message.SerializeAsString();
    return QByteArray(bytes.data(), int(bytes.size()));
}

// The result an answer body carries in its base_resp. Missing required fields are
// accepted; a body that is not even partially readable gives RESULT_PARSE_ERROR.
template <typename Message>
std::pair<int, QString> checkResult(Message& message, const QByteArray& body, int cmd, int seq)
{
    const bool parsed = message.ParsePartialFromArray(body.constData(), body.size());
    if (parsed) {
        const int r = message.has_base_resp() ? message.base_resp().ret() : 0;
        if (r == 0)
            return {0, QString()};
        const QString text = QString::fromStdString(message.base_resp().err_msg());
        qDebug().noquote() << QString::asprintf("cmd %d seq %d base_resp ret %d errMsg %s", cmd, seq, r,
                                                qUtf8Printable(LogText::peerText(text)));
        return {r, text};
    }
    std::pair<int, QString> result{VeskManager::RESULT_PARSE_ERROR, kParseErrorText};
    if (message.has_base_resp())
        result = {message.base_resp().ret(), QString::fromStdString(message.base_resp().err_msg())};
    qDebug().noquote() << QString::asprintf("cmd %d seq %d unreadable answer: %s", cmd, seq,
                                            qUtf8Printable(LogText::peerText(result.second)));
    return result;
}

} // namespace

VeskManager::VeskManager(QObject* parent) : QObject(parent)
{
    m_cmdHandlers.insert(NetCore::CMD_AUTH, &VeskManager::onAuthResponse);
    m_cmdHandlers.insert(CMD_CHANNEL_PC_HELPER_ENTER, &VeskManager::onEnterChannelResponse);
    m_cmdHandlers.insert(CMD_CHANNEL_PC_HELPER_MIC_CHECK, &VeskManager::onMicCheckResponse);

    qRegisterMetaType<VeskAuthInfo>("VeskAuthInfo");
    // Queued connections and signal spies look the room signals' id type up by this name.
    qRegisterMetaType<uint32_t>("uint32_t");

    m_netCore.Start();
    initSettings();

    // Queued as well, but stamped with the session it arrived in: a kick-out read
    // together with the answer is handled first (it is a direct connection), and the
    // answer then belongs to a session that has ended.
    connect(
        &m_netCore, &NetCore::sigOnResponse, this,
        [this](int ret, int cmd, int seq, const QByteArray& data) {
            const quint64 session = m_netCore.sessionGeneration();
            QMetaObject::invokeMethod(
                this, [=] { onAnswer(session, ret, cmd, seq, data); }, Qt::QueuedConnection);
        },
        // The stamp is only right when taken as the signal goes out.
        Qt::DirectConnection);
    connect(&m_netCore, &NetCore::sigOnTimeout, this, &VeskManager::OnCmdTimeout, Qt::QueuedConnection);
    // Queued: a room event may end in a modal warning, whose event loop must not run
    // inside the request layer's receive path.
    connect(&m_netCore, &NetCore::sigOnPush, this, &VeskManager::OnPush, Qt::QueuedConnection);
    connect(&m_netCore, &NetCore::sigOnKickout, this, &VeskManager::OnKickout);
    connect(&m_netCore, &NetCore::sigOnConnected, this, &VeskManager::OnConnected);
    connect(&m_netCore, &NetCore::sigOnDisconnected, this, &VeskManager::OnDisconnected);
}

VeskManager::~VeskManager() = default;

void VeskManager::initSettings()
{
    if (m_settings)
        return;
    const QString path = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                             .filePath(QStringLiteral("app_setting.ini"));
    qDebug() << "config_path" << path;
    m_settings = QSharedPointer<AppSettings>::create(path);
    m_settings->Load();
}

void VeskManager::Login(const QString& account, const QString& password, bool alreadyHashed)
{
    qDebug() << "acc" << account << "auth. with md5" << alreadyHashed;
    const QString credential =
        alreadyHashed ? password
                      : QString::fromLatin1(
                            QCryptographicHash::hash(password.toLatin1(), QCryptographicHash::Md5).toHex());
    m_settings->SetPendingPassword(credential);
    m_sessionOpen = true;
    m_netCore.Auth(account, credential);
}

void VeskManager::JoinRoom()
{
    sendJoinRequest();
}

void VeskManager::sendJoinRequest()
{
    qDebug() << "join room";
    orv::ChannelPcHelperEnterReq req;
    req.mutable_base_req()->set_app_id(NetCore::kAppId);
    m_netCore.SendRequest(CMD_CHANNEL_PC_HELPER_ENTER, serialized(req));
}

void VeskManager::CheckMic()
{
    qDebug() << "check mic";
    orv::ChannelPcHelperMicCheckReq req;
    req.mutable_base_req()->set_app_id(NetCore::kAppId);
    req.set_channel_id(currentChannelId);
    m_netCore.SendRequest(CMD_CHANNEL_PC_HELPER_MIC_CHECK, serialized(req));
}

void VeskManager::Logout()
{
    qDebug() << "logout";
    // Forget the room and the key too, so the reconnect that follows neither re-joins
    // nor talks under the old session.
    currentChannelId = 0;
    m_sessionOpen = false;
    m_netCore.ResetSession();
    PacketCodec::instance().setSessionKey(QByteArray());
    emit sigVeskOnLogout();
}

void VeskManager::UploadLog(const QString& content)
{
    // The log handler writes it on one line.
    qDebug().noquote() << "upload log with content" << content;
    const VeskAuthInfo user = authInfo;
    const QString token = m_netCore.crashLogToken();
    if (m_uploadLogHook)
        m_uploadLogHook(this, content, user, token);
}

void VeskManager::CheckUpdate()
{
    if (m_updateCheckHook)
        m_updateCheckHook();
}

int VeskManager::connectionState() const
{
    return m_netCore.State();
}

QSharedPointer<AppSettings> VeskManager::settings() const
{
    return m_settings;
}

void VeskManager::setUpdateCheckHook(UpdateCheckHook hook)
{
    m_updateCheckHook = std::move(hook);
}

void VeskManager::setUploadLogHook(UploadLogHook hook)
{
    m_uploadLogHook = std::move(hook);
}

void VeskManager::OnResponse(int ret, int cmd, int seq, QByteArray data)
{
    if (ret == RESULT_SESSION_EXPIRED) {
        currentChannelId = 0;
        m_sessionOpen = false;
        m_netCore.ResetSession();
        emit sigVeskOnKickout(QString::fromUtf8(NetCore::kSessionExpiredText));
    }
    const auto it = m_cmdHandlers.constFind(cmd);
    if (it != m_cmdHandlers.constEnd())
        (this->*it.value())(ret, cmd, seq, data);
}

void VeskManager::onAnswer(quint64 session, int ret, int cmd, int seq, const QByteArray& data)
{
    if (session != m_netCore.sessionGeneration()) {
        // Never a success, never a uid, key, room or credential taken from it.
        qDebug() << "answer of an ended session dropped, cmd" << cmd << "seq" << seq << "ret" << ret;
        return;
    }
    OnResponse(ret, cmd, seq, data);
}

void VeskManager::OnCmdTimeout(int cmd, int seq, QByteArray data)
{
    OnResponse(RESULT_TIMEOUT, cmd, seq, data);
}

void VeskManager::onAuthResponse(int ret, int cmd, int seq, const QByteArray& body)
{
    if (ret != 0) {
        emit sigVeskOnLoginResponse(ret, messageOf(ret));
        return;
    }
    const QString credential = m_settings->TakePendingPassword();
    orv::AuthResp resp;
    auto [code, text] = checkResult(resp, body, cmd, seq);
    // A "success" without a user or a key would log in as uid 0 with an empty key.
    if (code == 0 &&
        (!resp.has_auth_info() || resp.auth_info().uid() == 0 || resp.auth_info().session_key().empty())) {
        qWarning() << "login answer without uid or session key";
        code = RESULT_PARSE_ERROR;
        text = kParseErrorText;
    }
    if (code != 0) {
        emit sigVeskOnLoginResponse(code, text);
        return;
    }
    const orv::AuthInfo& info = resp.auth_info();
    authInfo.assign(info);
    PacketCodec::instance().setUid(int(info.uid()));
    m_netCore.SetUid(int(authInfo.uid));
    PacketCodec::instance().setSessionKey(QByteArray::fromStdString(info.session_key()));
    m_settings->SaveAccount(QString::fromStdString(info.alias()), credential);
    m_netCore.CheckSync();
    emit sigVeskOnLoginResponse(0, text);
    CheckUpdate();
}

void VeskManager::onEnterChannelResponse(int ret, int cmd, int seq, const QByteArray& body)
{
    if (ret != 0) {
        emit sigVeskOnJoinRoom(ret, 0, messageOf(ret));
        return;
    }
    orv::ChannelPcHelperEnterResp resp;
    const auto [code, text] = checkResult(resp, body, cmd, seq);
    if (code == 0) {
        currentChannelId = resp.channel_id();
        qDebug() << "channel id" << currentChannelId;
    }
    emit sigVeskOnJoinRoom(code, currentChannelId, text);
}

void VeskManager::onMicCheckResponse(int ret, int cmd, int seq, const QByteArray& body)
{
    Q_UNUSED(cmd);
    Q_UNUSED(seq);
    if (ret != 0) {
        emit sigVeskOnCheckMic(ret, 0, messageOf(ret));
        return;
    }
    orv::ChannelPcHelperMicCheckResp resp;
    if (!resp.ParseFromArray(body.constData(), body.size())) {
        // Report it: the window waits for an answer before it goes on.
        qDebug() << "mic check answer unreadable";
        emit sigVeskOnCheckMic(RESULT_PARSE_ERROR, 0, kParseErrorText);
        return;
    }
    if (!resp.has_mic_info())
        emit sigVeskOnCheckMic(RESULT_NOT_ON_MIC, 0, QStringLiteral("APP不在麦上"));
    else if (resp.mic_info().mic_state() == kMicStateNormal)
        emit sigVeskOnCheckMic(0, currentChannelId, QString());
    else
        emit sigVeskOnCheckMic(RESULT_MIC_NOT_USABLE, 0, QStringLiteral("已被禁言或锁麦，无法推流"));
    qDebug().noquote() << LogText::peerText(QString::fromStdString(resp.ShortDebugString()));
}

void VeskManager::OnPush(QByteArray data)
{
    if (m_netCore.uid() == 0) {
        // Room events belong to a logged-in user; after a kick-out or a logout the room is
        // 0, so a message for channel 0 would still match and act on a session that ended.
        qDebug() << "push without a session dropped";
        return;
    }
    if (data.size() < kPushPrefixSize)
        return;
    orv::PushMessage push;
    if (!push.ParseFromArray(data.constData() + kPushPrefixSize, data.size() - kPushPrefixSize))
        return;
    if (push.cmd() != orv::PushMessage::CHANNEL_MSG)
        return;
    onChannelMsg(push.content());
}

void VeskManager::onChannelMsg(const std::string& content)
{
    orv::ChannelMsg msg;
    if (!msg.ParseFromString(content) || msg.to_channel_id() != currentChannelId)
        return;
    switch (msg.type()) {
    case orv::CHANNEL_EXIT_MSG:
        if (msg.from_uid() == authInfo.uid) {
            leaveRoom();
            emit sigVeskOnQuitRoom(QStringLiteral("APP已退出房间"));
        }
        break;
    case orv::DE_MIC_QUEUE:
        if (msg.from_uid() == authInfo.uid)
            emit sigVeskOnMicDisabled(QStringLiteral("APP已下麦"));
        break;
    case orv::CHANNEL_KICKED:
        if (msg.target_uid() == authInfo.uid) {
            leaveRoom();
            emit sigVeskOnQuitRoom(QStringLiteral("你已被踢出房间"));
        }
        break;
    case orv::CHANNEL_KICKED_MIC:
        if (msg.target_uid() == authInfo.uid)
            emit sigVeskOnMicDisabled(QStringLiteral("已被踢下麦"));
        break;
    case orv::CHANNEL_DISMISS:
        leaveRoom();
        emit sigVeskOnRoomDismiss();
        break;
    case orv::CHANNEL_FREE_MIC_MODE_MUTE_USER:
        qDebug() << "自由模式，禁言";
        break;
    case orv::CHANNEL_MIC_ENTRY_MUTED:
        if (msg.has_pb_opt_content())
            onMicEntryMuted(msg.pb_opt_content());
        break;
    case orv::CHANNEL_CHANGE_MIC_POS:
        if (msg.has_pb_opt_content())
            onMicPosChanged(msg.pb_opt_content());
        break;
    default:
        break;
    }
}

void VeskManager::onMicEntryMuted(const std::string& optContent)
{
    orv::ChannelMicOpt opt;
    if (!opt.ParseFromString(optContent))
        return;
    for (const orv::SimpleMicrSpace& seat : opt.all_mic_list()) {
        if (seat.uid() != authInfo.uid)
            continue;
        if (seat.mic_state() != kMicStateNormal) {
            qDebug().noquote() << kMicClosedText;
            emit sigVeskOnMicDisabled(kMicClosedText);
        }
        return;
    }
}

void VeskManager::onMicPosChanged(const std::string& optContent)
{
    orv::ChannelChangeMicPosOpt opt;
    if (!opt.ParseFromString(optContent) || opt.op_uid() != authInfo.uid ||
        opt.target_mic_state() == kMicStateNormal)
        return;
    qDebug().noquote() << kMicClosedText << "mic_id" << opt.target_mic_id();
    emit sigVeskOnMicDisabled(kMicClosedText);
}

void VeskManager::leaveRoom()
{
    // The session stays; the request layer reconnects and, with no room, does not re-join.
    currentChannelId = 0;
    m_netCore.Disconnect();
}

void VeskManager::OnKickout(QString reason)
{
    if (!m_sessionOpen) {
        // The session has ended already (a second kick-out of a burst, or one after a
        // logout): there is nothing left to end and nothing new to report.
        qDebug().noquote() << "kick-out without a session dropped:" << LogText::peerText(reason);
        return;
    }
    m_sessionOpen = false;
    m_netCore.ResetSession();
    currentChannelId = 0;
    emit sigVeskOnKickout(reason);
}

void VeskManager::OnConnected()
{
    if (currentChannelId != 0)
        sendJoinRequest();
    emit sigVeskOnConnected();
}

void VeskManager::OnDisconnected()
{
    emit sigVeskOnDisconnected();
}
