#pragma once

#include "AppSettings.h"
#include "NetCore.h"
#include "VeskAuthInfo.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <cstdint>
#include <functional>

// The session of the main program: logs the user in, places them in the room the phone
// is in, checks their microphone seat, follows the room events the server pushes, and
// turns each outcome into a signal with a result code and a text for the windows.
// Lives on the GUI thread; owns the request layer and the settings store.
class VeskManager : public QObject
{
    Q_OBJECT
public:
    static constexpr int CMD_CHANNEL_PC_HELPER_ENTER = 2084;
    static constexpr int CMD_CHANNEL_PC_HELPER_MIC_CHECK = 2085;
    static constexpr int RESULT_SESSION_EXPIRED = NetCore::RESULT_SESSION_EXPIRED;
    static constexpr int RESULT_TIMEOUT = NetCore::RESULT_TIMEOUT;
    static constexpr int RESULT_PARSE_ERROR = -100003;
    static constexpr int RESULT_NOT_ON_MIC = -1;
    static constexpr int RESULT_MIC_NOT_USABLE = -2;

    // Seams for the web services, which live in a tier above this one; both do nothing
    // until the application installs them.
    // Called on the GUI thread after every successful login; must return at once.
    using UpdateCheckHook = std::function<void()>;
    // Called on the GUI thread by UploadLog with copies of the feedback text, the user
    // record and the upload token; must return at once. The task it starts (the feedback
    // upload) runs on a pool thread and posts its result back: sigVeskOnUploadLog is
    // emitted on the manager's own thread, the GUI thread, or not at all once the manager
    // is destroyed.
    using UploadLogHook = std::function<void(VeskManager* manager, const QString& content,
                                             const VeskAuthInfo& user, const QString& uploadToken)>;

    explicit VeskManager(QObject* parent = nullptr);
    ~VeskManager() override;

    void Login(const QString& account, const QString& password, bool alreadyHashed);
    void JoinRoom();
    void CheckMic();
    void Logout();
    void UploadLog(const QString& content);
    void CheckUpdate();
    // 3 while the chat-server socket is connected, else 2.
    int connectionState() const;
    QSharedPointer<AppSettings> settings() const;

    void setUpdateCheckHook(UpdateCheckHook hook);
    void setUploadLogHook(UploadLogHook hook);

    // The logged-in user and the room they joined (0 = none); read by the main window.
    VeskAuthInfo authInfo;
    uint32_t currentChannelId = 0;

signals:
    void sigVeskOnLogout();
    void sigVeskOnLoginResponse(int ret, QString errMsg);
    void sigVeskOnKickout(QString reason);
    void sigVeskOnJoinRoom(int ret, uint32_t currentChannelId, QString errMsg);
    void sigVeskOnQuitRoom(QString reason);
    void sigVeskOnCheckMic(int ret, uint32_t currentChannelId, QString errMsg);
    void sigVeskOnMicDisabled(QString reason);
    void sigVeskOnRoomDismiss();
    void sigVeskOnUploadLog(int ret_code, QString err);
    void sigVeskOnConnected();
    void sigVeskOnDisconnected();

private slots:
    void OnResponse(int ret, int cmd, int seq, QByteArray data);
    void OnCmdTimeout(int cmd, int seq, QByteArray data);
    void OnPush(QByteArray data);
    void OnKickout(QString reason);
    void OnConnected();
    void OnDisconnected();

private:
    using Handler = void (VeskManager::*)(int ret, int cmd, int seq, const QByteArray& body);

    // An answer as the request layer handed it on, with the session generation of that
    // moment; handled from the event queue like OnResponse.
    void onAnswer(quint64 session, int ret, int cmd, int seq, const QByteArray& data);

    void initSettings();
    void sendJoinRequest();
    void onAuthResponse(int ret, int cmd, int seq, const QByteArray& body);
    void onEnterChannelResponse(int ret, int cmd, int seq, const QByteArray& body);
    void onMicCheckResponse(int ret, int cmd, int seq, const QByteArray& body);
    void onChannelMsg(const std::string& content);
    void onMicEntryMuted(const std::string& optContent);
    void onMicPosChanged(const std::string& optContent);
    void leaveRoom();

    // Declared before the request layer so that the connection thread is joined before
    // the last reference to the store goes.
    QSharedPointer<AppSettings> m_settings;
    NetCore m_netCore;
    QHash<int, Handler> m_cmdHandlers;
    UpdateCheckHook m_updateCheckHook;
    UploadLogHook m_uploadLogHook;
    // From a login request until the session ends (kick-out, expired session, logout).
    bool m_sessionOpen = false;
};
