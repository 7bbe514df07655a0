#include "VeskPubMain.h"

#include "AppContext.h"
#include "AppSettings.h"
#include "ResourceImages.h"
#include "VeskInputDialog.h"
#include "VeskManager.h"
#include "VeskMessageBox.h"
#include "ui_VeskPubMain.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QEventLoopLocker>
#include <QMouseEvent>
#include <QMutexLocker>
#include <QPointer>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStringListModel>
#include <QStyle>
#include <QTextCursor>
#include <QTimer>

bool VeskPubMain::retrying = false;

namespace {

constexpr int kLevelIntervalMs = 100;
constexpr int kRetryMs = 2000;
constexpr int kLogoutWaitMs = 1000;
constexpr int kLoginUnusable = -2;
// Shown for a start that the engine turned down at once, without a state code of its own.
constexpr int kStartRefused = -1;
// A status line is logged at most this long; server texts and device names land there.
constexpr int kMaxLoggedText = 512;

const char kNormal2[] = "NORMAL2";
const char k48kbps[] = "48 kbps";

// A fixed-size character field of an engine record: up to its first NUL, never past its end.
template <int N> QString fromField(const char (&field)[N])
{
    return QString::fromUtf8(field, static_cast<int>(qstrnlen(field, N)));
}

void repolish(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

AppContext* media()
{
    return AppContext::instance();
}

VeskManager* session()
{
    return AppContext::manager();
}

} // namespace

VeskPubMain::VeskPubMain(QWidget* parent) : QMainWindow(parent), ui(new Ui::VeskPubMain)
{
    ui->setupUi(this);
    ResourceImages::apply(this);
    setWindowFlags(Qt::FramelessWindowHint);

    levelTimer = new QTimer(this);
    levelTimer->setInterval(kLevelIntervalMs);
    retryTimer = new QTimer(this);
    retryTimer->setSingleShot(true);
    // A retry left over by an earlier window must not make this one's first login look
    // like a retry.
    retrying = false;

    ui->m_audioDeviceEnable->setChecked(true);
    connectSignals();
    connect(ui->m_minToolBtn, &QToolButton::clicked, this, &VeskPubMain::showMinimized);
    connect(ui->m_closeToolBtn, &QToolButton::clicked, this, &VeskPubMain::close);

    ui->m_debugControlLayout->hide();
    UpdateUI(NotInRoom);
}

VeskPubMain::~VeskPubMain()
{
    // Destroying the children below would otherwise still reach the slots.
    for (const QMetaObject::Connection& connection : qAsConst(connections))
        disconnect(connection);
    delete deviceModel;
    delete bitrateModel;
    delete latencyModel;
    delete levelTimer;
    delete ui;
}

void VeskPubMain::connectSignals()
{
    QZegoAVSignal* bridge = AppContext::avSignal();
    VeskManager* manager = session();
    connections
        << connect(bridge, &QZegoAVSignal::sigInitSDK, this, &VeskPubMain::OnSDKInit)
        << connect(bridge, &QZegoAVSignal::sigLogoutRoom, this, &VeskPubMain::OnLogoutRoom)
        << connect(bridge, &QZegoAVSignal::sigLoginRoom, this, &VeskPubMain::OnLoginRoom)
        << connect(bridge, &QZegoAVSignal::sigDisconnect, this, &VeskPubMain::OnDisconnectRoom)
        << connect(bridge, &QZegoAVSignal::sigKickOut, this, &VeskPubMain::OnKickOut)
        << connect(bridge, &QZegoAVSignal::sigPublishStateUpdate, this, &VeskPubMain::OnPublishStateUpdate)
        << connect(bridge, &QZegoAVSignal::sigAudioDeviceChanged, this, &VeskPubMain::OnAudioDeviceChanged)
        << connect(bridge, &QZegoAVSignal::sigPublishQualityUpdate, this,
                   &VeskPubMain::OnPublishQualityUpdate)
        << connect(ui->m_audioDeviceComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                   &VeskPubMain::OnSwitchAudioDevice)
        << connect(ui->m_audioDeviceEnable, &QCheckBox::stateChanged, this, &VeskPubMain::OnMicOnOffChanged)
        << connect(ui->m_audioDeviceVolumeSlider, &QSlider::valueChanged, this,
                   &VeskPubMain::OnMicValueChanged)
        << connect(ui->m_togglePublishBtn, &QPushButton::clicked, this, &VeskPubMain::OnTogglePublishClicked)
        << connect(ui->m_feedbackBtn, &VeskClickableWidget::clicked, this, &VeskPubMain::OnFeedbackCliecked)
        << connect(ui->m_agcCheckBox, &QCheckBox::stateChanged, this, &VeskPubMain::OnAGCChanged)
        << connect(ui->m_aecCheckBox, &QCheckBox::stateChanged, this, &VeskPubMain::OnAECChanged)
        << connect(ui->m_audioBitrateComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                   &VeskPubMain::OnAudioBitrateSelected)
        << connect(ui->m_latencyModeComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                   &VeskPubMain::OnLatencyModeSelected)
        << connect(retryTimer, &QTimer::timeout, this, &VeskPubMain::OnRetryLoginTimer)
        << connect(levelTimer, &QTimer::timeout, this, &VeskPubMain::OnProgChange)
        << connect(manager, &VeskManager::sigVeskOnJoinRoom, this, &VeskPubMain::OnVeskJoinRoom)
        << connect(manager, &VeskManager::sigVeskOnQuitRoom, this, &VeskPubMain::OnVeskQuitRoom)
        << connect(manager, &VeskManager::sigVeskOnKickout, this, &VeskPubMain::OnVeskKickout)
        << connect(manager, &VeskManager::sigVeskOnCheckMic, this, &VeskPubMain::OnVeskCheckMic)
        << connect(manager, &VeskManager::sigVeskOnMicDisabled, this, &VeskPubMain::OnVeskMicDisabled)
        << connect(manager, &VeskManager::sigVeskOnRoomDismiss, this, &VeskPubMain::OnVeskRoomDismiss)
        << connect(manager, &VeskManager::sigVeskOnUploadLog, this, &VeskPubMain::OnVeskFeedback)
        << connect(manager, &VeskManager::sigVeskOnConnected, this, &VeskPubMain::OnVeskConnected)
        << connect(manager, &VeskManager::sigVeskOnDisconnected, this, &VeskPubMain::OnVeskDisconnected);
}

// ---- States -------------------------------------------------------------------------------

void VeskPubMain::UpdateUI(int newState)
{
    QMutexLocker lock(&stateLock);
    // Once closing, the window stays closing: a stop inside the close sequence must not
    // offer the button again.
    if (state == Quitting && newState != Quitting)
        return;
    switch (newState) {
    case InRoom:
        setWindowTitle(QStringLiteral("Veskdesk - 正在房间中..."));
        setToggleButton(true, QStringLiteral("开始推流"));
        setPublishing(false);
        ui->m_hintLabel->show();
        ui->m_hintLabel->setText(QStringLiteral("请上麦后点击下面开始直播"));
        setSettingsEnabled(false);
        break;
    case Starting:
        setToggleButton(false, QStringLiteral("正在开始直播..."));
        setPublishing(false);
        ui->m_audioDeviceVolumeSlider->setEnabled(false);
        break;
    case Publishing: {
        setWindowTitle(QStringLiteral("Veskdesk - 正在直播..."));
        setToggleButton(true, QStringLiteral("结束直播"));
        setPublishing(true);
        ui->m_hintLabel->show();
        ui->m_hintLabel->setText(QStringLiteral("连接成功，正在直播中..."));
        ZegoMicrophoneButton* mic = ui->m_audioDeviceEnable;
        mic->setEnabled(true);
        {
            const QSignalBlocker blocker(mic);
            mic->setChecked(true);
        }
        // The microphone goes on below, so the button must not keep saying it is muted.
        mic->setText(QStringLiteral("静音"));
        mic->setProperty("mute", false);
        repolish(mic);
        ui->m_audioDeviceEnableLayout->show();
        setSettingsEnabled(true);
        media()->EnableMic(true);
        break;
    }
    case NotInRoom:
        setWindowTitle(QStringLiteral("Veskdesk"));
        setToggleButton(true, QStringLiteral("进入房间"));
        setPublishing(false);
        ui->m_hintLabel->show();
        ui->m_hintLabel->setText(QStringLiteral("请登录Vesk语音并进入房间"));
        ui->m_audioDeviceEnableLayout->hide();
        setSettingsEnabled(false);
        break;
    case EnteringRoom:
        setToggleButton(false, QStringLiteral("正在进入房间..."));
        setPublishing(false);
        setSettingsEnabled(false);
        break;
    case CheckingMic:
        setToggleButton(false, QStringLiteral("正在检查麦位"));
        setSettingsEnabled(false);
        break;
    case ConnectingMedia:
        setToggleButton(false, QStringLiteral("正在连接到媒体服务器"));
        setSettingsEnabled(false);
        break;
    case Quitting:
        setWindowTitle(QStringLiteral("Veskdesk - 正在退出..."));
        ui->m_togglePublishBtn->setEnabled(false);
        setSettingsEnabled(false);
        break;
    default:
        return;
    }
    state = newState;
}

// The microphone button, the device choice, the volume and the audio-settings panel.
void VeskPubMain::setSettingsEnabled(bool enabled)
{
    QWidget* const controls[] = {
        ui->m_audioDeviceEnable,    ui->m_audioDeviceComboBox, ui->m_audioDeviceVolumeSlider,
        ui->m_audioBitrateComboBox, ui->m_latencyModeComboBox, ui->m_agcCheckBox,
        ui->m_aecCheckBox};
    for (QWidget* control : controls)
        control->setEnabled(enabled);
}

void VeskPubMain::setToggleButton(bool enabled, const QString& text)
{
    ui->m_togglePublishBtn->setEnabled(enabled);
    ui->m_togglePublishBtn->setText(text);
}

void VeskPubMain::setPublishing(bool publishing)
{
    ui->m_togglePublishBtn->setProperty("publishing", publishing);
    repolish(ui->m_togglePublishBtn);
}

void VeskPubMain::AppendStatus(const QString& text)
{
    // Server messages and device names land here: inserted as plain text, never as markup.
    QTextDocument* document = ui->m_statusTextBrowser->document();
    QScrollBar* bar = ui->m_statusTextBrowser->verticalScrollBar();
    const bool atBottom = bar->value() >= bar->maximum();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (!document->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
    cursor.endEditBlock();
    if (atBottom)
        bar->setValue(bar->maximum());
    qDebug() << text.left(kMaxLoggedText);
}

bool VeskPubMain::quitting() const
{
    return closed || closePending || state == Quitting;
}

bool VeskPubMain::runModal(const std::function<void()>& modal)
{
    const QPointer<VeskPubMain> self(this);
    ++modalDepth;
    modal();
    if (self.isNull())
        return false;
    --modalDepth;
    if (closePending) {
        // The close that came in while the box was open completes now, from the event
        // loop, after the slot that opened the box has stopped.
        if (modalDepth == 0)
            QMetaObject::invokeMethod(this, &VeskPubMain::close, Qt::QueuedConnection);
        return false;
    }
    return !quitting();
}

bool VeskPubMain::warn(const QString& text)
{
    return runModal([this, text] { VeskMessageBox::warning(this, text); });
}

// ---- Media room and stream ----------------------------------------------------------------

void VeskPubMain::EnterMediaRoom(uint32_t channel)
{
    AppendStatus(QStringLiteral("开始进入房间"));
    UpdateUI(ConnectingMedia);
    const VeskAuthInfo& user = session()->authInfo;
    const QByteArray roomId = QByteArray::number(channel);
    const QByteArray userId = (user.account + QStringLiteral("-win")).toUtf8();
    const QByteArray userName = user.nickname.toUtf8();
    media()->LoginRoom(roomId.constData(), userId.constData(), userName.constData());
}

void VeskPubMain::LeaveMediaRoom()
{
    qDebug() << "audio service logout room";
    StopPublish();
    media()->LogoutRoom();
}

void VeskPubMain::StartPublish()
{
    StopPublish();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    currentStreamId = QStringLiteral("swin-%1-%2").arg(session()->authInfo.uid).arg(now);
    qDebug() << currentStreamId;
    AppendStatus(QStringLiteral("开始推流"));
    UpdateUI(Starting);
    const bool ret = media()->StartPublishing(currentStreamId.toUtf8().constData());
    qDebug() << "StartPublish ret: " << ret;
    // A start the engine refused will never report a state: without this the window
    // would wait in Starting for good.
    if (!ret)
        publishFailed(kStartRefused);
}

void VeskPubMain::StopPublish()
{
    // Whatever the engine says, a pending retry would undo this stop.
    cancelRetry();
    const bool ret = media()->StopPublishing();
    qDebug() << "StopPublishStream" << ret;
    if (!ret)
        return;
    currentStreamId.clear();
    AppendStatus(QStringLiteral("停止推流"));
    stopLevelMeter();
    UpdateUI(InRoom);
}

void VeskPubMain::stopLevelMeter()
{
    if (!levelTimer->isActive())
        return;
    levelTimer->stop();
    ui->m_audioDeviceEnable->setLevel(0);
    ui->m_audioDeviceEnable->repaint();
}

void VeskPubMain::publishFailed(int code)
{
    currentStreamId.clear();
    stopLevelMeter();
    UpdateUI(InRoom);
    AppendStatus(QStringLiteral("推流失败：%1").arg(code));
}

void VeskPubMain::ScheduleRetry(int ms)
{
    retrying = true;
    AppendStatus(QStringLiteral("%1毫秒后重试").arg(ms));
    retryTimer->start(ms);
}

void VeskPubMain::cancelRetry()
{
    retryTimer->stop();
    retrying = false;
}

// ---- Engine events ------------------------------------------------------------------------

void VeskPubMain::OnSDKInit(int error)
{
    qDebug() << "################### " << error;
    if (error != 0) {
        AppendStatus(QStringLiteral("初始化SDK失败: %1").arg(error));
        return;
    }
    AppendStatus(QStringLiteral("初始化SDK成功"));
    LoadAudioDevices();
}

void VeskPubMain::OnLogoutRoom(int errorCode, QString roomId)
{
    Q_UNUSED(roomId);
    qDebug() << "OnLogoutRoom " << errorCode;
    AppendStatus(QStringLiteral("已退出媒体服务器: %1").arg(errorCode));
}

void VeskPubMain::OnLoginRoom(int errorCode, QString strRoomID, QVector<StreamPtr> vStreamList)
{
    Q_UNUSED(strRoomID);
    Q_UNUSED(vStreamList);
    qDebug() << "onLoginRoom " << errorCode;
    // Only the login the window waits for counts: one answered after the start ended
    // (room left, seat lost, kicked out) must not start a stream.
    if (quitting() || state != ConnectingMedia)
        return;
    if (errorCode == 0) {
        AppendStatus(QStringLiteral("连接媒体服务成功"));
        if (retrying) {
            // The seat may have changed while the media service was away: publish only
            // once the check says so (its answer enters the media room again).
            retrying = false;
            session()->CheckMic();
            ApplyAudioSettings();
            UpdateUI(CheckingMic);
            return;
        }
        ApplyAudioSettings();
        StartPublish();
        retrying = false;
        return;
    }
    AppendStatus(QStringLiteral("连接媒体服务失败，错误码：%1").arg(errorCode));
    if (errorCode == kLoginUnusable) {
        AppendStatus(QStringLiteral("停止重试"));
        LeaveMediaRoom();
        retrying = false;
        UpdateUI(InRoom);
        return;
    }
    UpdateUI(ConnectingMedia);
    ScheduleRetry(kRetryMs);
}

void VeskPubMain::OnRetryLoginTimer()
{
    if (quitting())
        return;
    const uint32_t channel = session()->currentChannelId;
    if (channel == 0) {
        // The user left the room meanwhile (the join after a chat reconnection said so):
        // there is no media room of theirs to go back to.
        AppendStatus(QStringLiteral("停止重试"));
        LeaveMediaRoom();
        UpdateUI(InRoom);
        return;
    }
    EnterMediaRoom(channel);
}

void VeskPubMain::OnPublishStateUpdate(int stateCode, QString streamId, StreamPtr streamInfo)
{
    Q_UNUSED(streamInfo);
    qDebug() << "Publish stateCode: " << stateCode;
    // The engine reports from its own threads: news of a stream stopped meanwhile must
    // not bring the window back to publishing (nor end the next stream).
    if (quitting() || streamId.isEmpty() || streamId != currentStreamId)
        return;
    if (stateCode == 0) {
        AppendStatus(QStringLiteral("推流成功！"));
        if (!levelTimer->isActive())
            levelTimer->start();
        UpdateUI(Publishing);
        return;
    }
    publishFailed(stateCode);
}

void VeskPubMain::OnPublishQualityUpdate(QString streamId, int quality, double videoFPS, double videoKBS)
{
    qDebug() << "stream" << streamId.left(kMaxLoggedText) << "quality" << quality << "videoFPS" << videoFPS
             << "videoKBS" << videoKBS;
}

void VeskPubMain::OnDisconnectRoom(int errorCode, QString roomId)
{
    qDebug() << "OnDisconnectRoom" << errorCode << roomId.left(kMaxLoggedText);
    if (quitting())
        return;
    AppendStatus(QStringLiteral("已断开媒体服务链接: %1").arg(errorCode));
    StopPublish();
    UpdateUI(ConnectingMedia);
    ScheduleRetry(kRetryMs);
}

void VeskPubMain::OnKickOut(int reason, QString roomId)
{
    Q_UNUSED(roomId);
    qDebug() << "OnKickOut: " << reason;
    if (quitting())
        return;
    const QString text = QStringLiteral("已被踢出媒体服务，原因：%1").arg(reason);
    AppendStatus(text);
    StopPublish();
    if (!warn(text))
        return;
    UpdateUI(NotInRoom);
}

// ---- Session events -----------------------------------------------------------------------

void VeskPubMain::OnTogglePublishClicked(bool)
{
    qDebug() << "OnTogglePublishClicked";
    switch (state) {
    case NotInRoom:
        AppendStatus(QStringLiteral("正在进入房间"));
        UpdateUI(EnteringRoom);
        session()->JoinRoom();
        break;
    case InRoom:
        qDebug() << "CheckMic";
        AppendStatus(QStringLiteral("正在检查麦位"));
        UpdateUI(CheckingMic);
        session()->CheckMic();
        break;
    case Publishing:
        StopPublish();
        break;
    default:
        break;
    }
}

void VeskPubMain::OnVeskJoinRoom(int ret, uint32_t currentChannelId, QString errMsg)
{
    qDebug() << "OnVeskJoinRoom ret" << ret << "channel id" << currentChannelId << "msg"
             << errMsg.left(kMaxLoggedText);
    if (quitting())
        return;
    if (ret == 0) {
        channelId = currentChannelId;
        // A join answer repeated after a chat reconnection leaves a start that is under
        // way (microphone check, media login or its retry, publishing) where it is.
        if (state == NotInRoom || state == EnteringRoom)
            UpdateUI(InRoom);
        return;
    }
    channelId = 0;
    AppendStatus(errMsg);
    LeaveMediaRoom();
    if (!warn(errMsg))
        return;
    UpdateUI(NotInRoom);
}

void VeskPubMain::OnVeskCheckMic(int ret, uint32_t currentChannelId, QString errMsg)
{
    qDebug() << "OnVeskCheckMic" << ret << errMsg.left(kMaxLoggedText);
    if (quitting())
        return;
    if (ret == 0) {
        // Only the check the window waits for leads on: the start may have ended meanwhile
        // (a media kick-out, say).
        if (state == CheckingMic)
            EnterMediaRoom(currentChannelId);
        return;
    }
    AppendStatus(errMsg);
    if (!warn(QStringLiteral("无法推流，原因：%1").arg(errMsg)))
        return;
    if (state == Starting || state == Publishing)
        StopPublish();
    if (currentChannelId == channelId)
        UpdateUI(InRoom);
    else
        close();
}

void VeskPubMain::OnVeskQuitRoom(QString reason)
{
    qDebug() << reason.left(kMaxLoggedText);
    if (quitting())
        return;
    AppendStatus(reason);
    LeaveMediaRoom();
    UpdateUI(NotInRoom);
    warn(reason);
}

void VeskPubMain::OnVeskKickout(QString reason)
{
    if (quitting())
        return;
    LeaveMediaRoom();
    media()->UnInitSDK();
    AppendStatus(reason);
    const QPointer<VeskPubMain> self(this);
    warn(reason);
    if (self.isNull())
        return;
    UpdateUI(Quitting);
    close();
}

void VeskPubMain::OnVeskMicDisabled(QString reason)
{
    if (quitting())
        return;
    AppendStatus(reason);
    // A media login under way would otherwise go on to publish from a seat that is gone.
    if (state != Starting && state != Publishing && state != ConnectingMedia)
        return;
    StopPublish();
    UpdateUI(InRoom);
    warn(QStringLiteral("你已下麦，原因：%1").arg(reason));
}

void VeskPubMain::OnVeskRoomDismiss()
{
    if (quitting())
        return;
    const QString text = QStringLiteral("房间已解散");
    AppendStatus(text);
    LeaveMediaRoom();
    UpdateUI(NotInRoom);
    warn(text);
}

void VeskPubMain::OnVeskConnected()
{
    qDebug() << "Network"
             << "连接服务器成功";
}

void VeskPubMain::OnVeskDisconnected()
{
    qDebug() << "Network"
             << "已断开与服务器连接，稍后尝试重新连接";
}

// ---- Feedback -----------------------------------------------------------------------------

void VeskPubMain::OnFeedbackCliecked(bool)
{
    if (quitting())
        return;
    keepRunningWhileHidden = std::make_unique<QEventLoopLocker>();
    hide();
    bool accepted = false;
    QString text;
    const bool goOn = runModal([&] {
        text = VeskInputDialog::getText(this, QStringLiteral("Vesk语音直播助手-反馈建议"),
                                        QStringLiteral("请输入反馈建议"), QString(), &accepted,
                                        Qt::Window | Qt::FramelessWindowHint, Qt::ImhNone);
    });
    // Not going on: the window is gone, or its close follows and lets go of the lock.
    if (!goOn)
        return;
    show();
    keepRunningWhileHidden.reset();
    if (!accepted)
        return;
    ui->m_feedbackBtn->setEnabled(false);
    ui->m_feedbackLabel->setText(QStringLiteral("正在上传日志"));
    session()->UploadLog(text);
}

void VeskPubMain::OnVeskFeedback(int ret_code, QString err)
{
    if (ret_code != 0)
        AppendStatus(QStringLiteral("反馈失败：") + QString::number(ret_code) + QStringLiteral(", ") + err);
    else
        AppendStatus(QStringLiteral("反馈成功"));
    ui->m_feedbackBtn->setEnabled(true);
    ui->m_feedbackLabel->setText(QStringLiteral("反馈意见"));
}

// ---- Close and dragging -------------------------------------------------------------------

void VeskPubMain::closeEvent(QCloseEvent* event)
{
    if (closed) {
        event->accept();
        return;
    }
    if (modalDepth > 0) {
        // Deleting the window now would take the open box with it while its slot still
        // runs; the close completes once the box is gone.
        qDebug() << "close waits for the open dialog";
        closePending = true;
        event->ignore();
        return;
    }
    closePending = false;
    qDebug() << "close vesk pub main";
    AppendStatus(QStringLiteral("退出Vesk助手，正在释放资源..."));
    UpdateUI(Quitting);
    cancelRetry();

    // The media logout is answered through the bridge; the engine is shut down only
    // after that answer (or the time-out), since shutting it down clears the callback
    // that would bring it.
    QTimer timeout;
    timeout.setSingleShot(true);
    QEventLoop wait;
    connect(AppContext::avSignal(), &QZegoAVSignal::sigReceiveMeIfWantQuitApp, &wait, &QEventLoop::quit);
    connect(&timeout, &QTimer::timeout, &wait, [&wait] {
        qDebug() << "media logout not answered within" << kLogoutWaitMs << "ms";
        wait.quit();
    });
    timeout.start(kLogoutWaitMs);
    LeaveMediaRoom();
    const QPointer<VeskPubMain> self(this);
    wait.exec();
    if (self.isNull())
        return;
    timeout.stop();
    media()->UnInitSDK();

    for (const QMetaObject::Connection& connection : qAsConst(connections))
        disconnect(connection);
    connections.clear();
    levelTimer->stop();
    closed = true;
    session()->Logout();
    // The login window shows by now.
    keepRunningWhileHidden.reset();
    event->accept();
}

void VeskPubMain::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging = true;
    lastGlobalX = event->globalX();
    lastGlobalY = event->globalY();
    event->accept();
}

void VeskPubMain::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging)
        return;
    move(x() + event->globalX() - lastGlobalX, y() + event->globalY() - lastGlobalY);
    lastGlobalX = event->globalX();
    lastGlobalY = event->globalY();
    event->accept();
}

void VeskPubMain::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging = false;
    event->accept();
}

// ---- Audio devices and controls -----------------------------------------------------------

void VeskPubMain::InitAudio()
{
    deviceModel = new QStringListModel(this);
    bitrateModel = new QStringListModel(this);
    latencyModel = new QStringListModel(this);
    ui->m_audioDeviceComboBox->setModel(deviceModel);
    ui->m_audioBitrateComboBox->setModel(bitrateModel);
    ui->m_latencyModeComboBox->setModel(latencyModel);
    AppendStatus(QStringLiteral("正在初始化SDK"));
    media()->InitSDK();
}

int VeskPubMain::LoadAudioDevices()
{
    AppendStatus(QStringLiteral("正在获取设备列表..."));
    int count = 0;
    AV::DeviceInfo* list = media()->GetAudioDeviceList(count);
    if (list == nullptr || count < 0)
        count = 0;
    for (int i = 0; i < count; ++i) {
        const QString name = fromField(list[i].szDeviceName);
        AppendModelRow(deviceModel, name);
        deviceIds.append(fromField(list[i].szDeviceId));
        AppendStatus(name);
    }
    media()->FreeDeviceList(list);

    ui->m_audioDeviceEnable->setCheckable(true);
    ui->m_audioDeviceEnable->setChecked(true);
    if (count == 0) {
        AppendStatus(QStringLiteral("找不到录音设备！"));
        return 0;
    }
    AppendStatus(QStringLiteral("获取设备列表成功！"));
    ui->m_audioDeviceComboBox->SetCurrentIndexSilently(0);
    OnSwitchAudioDevice(0);
    return count;
}

void VeskPubMain::AppendModelRow(QStringListModel* model, const QString& text)
{
    if (model == nullptr)
        return;
    // The combo box must not see the row arrive: it would select it and run its slot.
    const int row = model->rowCount();
    model->blockSignals(true);
    model->insertRows(row, 1);
    model->blockSignals(false);
    model->setData(model->index(row), text, Qt::EditRole);
}

void VeskPubMain::fillModel(QStringListModel* model, const QStringList& rows)
{
    if (model == nullptr || model->stringList() == rows)
        return;
    model->removeRows(0, model->rowCount());
    for (const QString& row : rows)
        AppendModelRow(model, row);
}

void VeskPubMain::OnSwitchAudioDevice(int id)
{
    qDebug() << "OnSwitchAudioDevice Change to idx: " << id;
    if (id < 0 || id >= deviceIds.size())
        return;
    const QString& deviceId = deviceIds.at(id);
    const QByteArray utf8 = deviceId.toUtf8();
    AppendStatus(QStringLiteral("更换录音设备") + deviceId);
    media()->SetAudioDevice(utf8.constData());
    const int volume = media()->GetMicDeviceVolume(utf8.constData());
    if (volume == -1) {
        AppendStatus(QStringLiteral("获取设备音量失败"));
        return;
    }
    {
        const QSignalBlocker blocker(ui->m_audioDeviceVolumeSlider);
        ui->m_audioDeviceVolumeSlider->setValue(volume);
    }
    ui->m_audioDeviceVolumeText->setText(QString::number(volume));
}

void VeskPubMain::OnMicValueChanged(int value)
{
    const int row = ui->m_audioDeviceComboBox->currentIndex();
    if (row >= 0 && row < deviceIds.size())
        media()->SetMicDeviceVolume(deviceIds.at(row).toUtf8().constData(), value);
    ui->m_audioDeviceVolumeText->setText(QString::number(value));
}

void VeskPubMain::OnMicOnOffChanged(int state)
{
    qDebug() << "OnMicOnOffChanged to " << state;
    ZegoMicrophoneButton* mic = ui->m_audioDeviceEnable;
    if (state == Qt::Checked) {
        AppendStatus(QStringLiteral("打开麦克风"));
        media()->EnableMic(true);
        mic->setText(QStringLiteral("静音"));
        mic->setProperty("mute", false);
    } else if (state == Qt::Unchecked) {
        AppendStatus(QStringLiteral("关闭麦克风"));
        media()->EnableMic(false);
        mic->setText(QStringLiteral("静音中"));
        mic->setProperty("mute", true);
    } else {
        return;
    }
    repolish(mic);
}

void VeskPubMain::OnProgChange()
{
    ui->m_audioDeviceEnable->setLevel(media()->GetCaptureSoundLevel());
    ui->m_audioDeviceEnable->repaint();
}

void VeskPubMain::OnAudioDeviceChanged(AV::AudioDeviceType deviceType, QString strDeviceId,
                                       QString strDeviceName, AV::DeviceState state)
{
    if (deviceType == AV::AudioDevice_Output)
        return;
    qDebug() << "OnAudioDeviceChanged: " << strDeviceName.left(kMaxLoggedText)
             << ", ID : " << strDeviceId.left(kMaxLoggedText);
    QVeskDeviceComboBox* combo = ui->m_audioDeviceComboBox;
    if (state == AV::Device_Added) {
        AppendStatus(QStringLiteral("检测到新设备: ") + strDeviceName);
        // One row per id, so that ids and rows stay parallel.
        if (deviceIds.contains(strDeviceId))
            return;
        AppendModelRow(deviceModel, strDeviceName);
        deviceIds.append(strDeviceId);
        if (deviceIds.size() == 1) {
            media()->SetAudioDevice(strDeviceId.toUtf8().constData());
            combo->SetCurrentIndexSilently(0);
        }
        combo->repaint();
        return;
    }
    if (state != AV::Device_Deleted)
        return;
    AppendStatus(QStringLiteral("设备被移除: ") + strDeviceName);
    const int index = deviceIds.indexOf(strDeviceId);
    if (index < 0 || deviceModel == nullptr)
        return;
    const bool wasCurrent = index == combo->currentIndex();
    deviceIds.removeAt(index);
    {
        // The row of that id, not merely one of the same name: two devices may share it.
        const QSignalBlocker blocker(combo);
        deviceModel->removeRows(index, 1);
    }
    // Another device than the selected one went: the engine keeps its input device.
    if (wasCurrent && !deviceIds.isEmpty()) {
        media()->SetAudioDevice(deviceIds.first().toUtf8().constData());
        combo->SetCurrentIndexSilently(0);
    }
}

void VeskPubMain::ApplyAudioSettings()
{
    const QSharedPointer<AppSettings> settings = session()->settings();
    const QString normal2 = QString::fromLatin1(kNormal2);
    const QString bitrate = QString::fromLatin1(k48kbps);

    // Filled once; a later login finds them in place (the bitrates again after another
    // latency mode was chosen).
    const QStringList modes = AppSettings::LatencyModes();
    {
        const QSignalBlocker blocker(ui->m_latencyModeComboBox);
        fillModel(latencyModel, modes);
    }
    AppendStatus(normal2);
    ui->m_latencyModeComboBox->SetCurrentIndexSilently(modes.indexOf(normal2));
    const QStringList bitrates = settings->BitratesFor(normal2);
    {
        const QSignalBlocker blocker(ui->m_audioBitrateComboBox);
        fillModel(bitrateModel, bitrates);
    }
    AppendStatus(bitrate);
    ui->m_audioBitrateComboBox->SetCurrentIndexSilently(bitrates.indexOf(bitrate));

    const bool agc = settings->agc();
    const bool aec = settings->aec();
    {
        const QSignalBlocker blocker(ui->m_agcCheckBox);
        ui->m_agcCheckBox->setChecked(agc);
    }
    {
        const QSignalBlocker blocker(ui->m_aecCheckBox);
        ui->m_aecCheckBox->setChecked(aec);
    }
    media()->SetAudioBitrate(settings->BitrateValue(bitrate));
    media()->SetLatencyMode(AppSettings::LatencyModeValue(normal2));
    media()->EnableAGC(agc);
    media()->EnableAEC(aec);
}

void VeskPubMain::OnAGCChanged(int state)
{
    qDebug() << "OnAGCChanged to " << state;
    if (state == Qt::Unchecked) {
        AppendStatus(QStringLiteral("关闭AGC"));
        media()->EnableAGC(false);
    } else if (state == Qt::Checked) {
        AppendStatus(QStringLiteral("打开AGC"));
        media()->EnableAGC(true);
    }
}

void VeskPubMain::OnAECChanged(int state)
{
    qDebug() << "OnAECChanged to " << state;
    if (state == Qt::Unchecked) {
        AppendStatus(QStringLiteral("关闭AEC"));
        media()->EnableAEC(false);
    } else if (state == Qt::Checked) {
        AppendStatus(QStringLiteral("打开AEC"));
        media()->EnableAEC(true);
    }
}

void VeskPubMain::OnAudioBitrateSelected(int idx)
{
    if (idx < 0 || bitrateModel == nullptr || idx >= bitrateModel->rowCount())
        return;
    qDebug() << "OnAudioBitrateSelected";
    const QSharedPointer<AppSettings> settings = session()->settings();
    const QString name = bitrateModel->index(idx).data().toString();
    const int bps = settings->BitrateValue(name);
    AppendStatus(QStringLiteral("比特率设置为 %1").arg(bps));
    settings->SaveBitrate(name);
    media()->SetAudioBitrate(bps);
}

void VeskPubMain::OnLatencyModeSelected(int idx)
{
    if (idx < 0 || latencyModel == nullptr || idx >= latencyModel->rowCount())
        return;
    const QSharedPointer<AppSettings> settings = session()->settings();
    const QString name = latencyModel->index(idx).data().toString();
    AppendStatus(QStringLiteral("Latency Mode设置为") + name);
    settings->SaveLatencyMode(name);
    media()->SetLatencyMode(AppSettings::LatencyModeValue(name));
    bitrateModel->removeRows(0, bitrateModel->rowCount());
    for (const QString& bitrate : settings->BitratesFor(name))
        AppendModelRow(bitrateModel, bitrate);
    ui->m_audioBitrateComboBox->setCurrentIndex(ui->m_audioBitrateComboBox->count() - 1);
}
