#include "VeskPubMain.h"

#include "AppContext.h"
#include "AppSettings.h"
#include "ResourceImages.h"
#include "VeskInputDialog.h"
#include "VeskManager.h"
#include "VeskMessageBox.h"
#include "WindowDrag.h"
#include "ui_VeskPubMain.h"

#include <QCloseEvent>
#include <QDebug>
#include <QEventLoop>
#include <QEventLoopLocker>
#include <QPointer>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStringListModel>
#include <QStyle>
#include <QTextCursor>
#include <QTimer>

namespace {

constexpr int kLevelIntervalMs = 100;
// A status line is logged at most this long; server texts and device names land there.
constexpr int kMaxLoggedText = 512;

const char kNormal2[] = "NORMAL2";
// The action button while the flow brings the user's stream back: a click ends it.
const char kStopResuming[] = "结束直播（正在重连）";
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
    new WindowDrag(this);

    levelTimer = new QTimer(this);
    levelTimer->setInterval(kLevelIntervalMs);
    flow = new PublishFlow(this);

    ui->m_audioDeviceEnable->setChecked(true);
    connectSignals();
    connectFlow();
    connect(ui->m_minToolBtn, &QToolButton::clicked, this, &VeskPubMain::showMinimized);
    connect(ui->m_closeToolBtn, &QToolButton::clicked, this, &VeskPubMain::close);

    ui->m_debugControlLayout->hide();
    UpdateUI(flow->state());
}

VeskPubMain::~VeskPubMain()
{
    // Destroying the children below would otherwise still reach the slots.
    for (const QMetaObject::Connection& connection : qAsConst(connections))
        disconnect(connection);
    // The flow goes with the other children; nothing it says may reach a half-destroyed window.
    flow->detach();
    flow->disconnect(this);
    flow->setWarnHook(nullptr);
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

// The flow hears the engine and the session itself, after the window's slots above: the
// window logs an event before the flow acts on it.
void VeskPubMain::connectFlow()
{
    connect(flow, &PublishFlow::stateChanged, this, &VeskPubMain::UpdateUI);
    connect(flow, &PublishFlow::status, this, &VeskPubMain::AppendStatus);
    connect(flow, &PublishFlow::levelMeterChanged, this, &VeskPubMain::setLevelMeter);
    connect(flow, &PublishFlow::streamLost, this, &VeskPubMain::showStreamLost);
    connect(flow, &PublishFlow::streamEnded, this, &VeskPubMain::showStreamEnded);
    connect(flow, &PublishFlow::micChanged, this, &VeskPubMain::showMic);
    connect(flow, &PublishFlow::mediaLoggedIn, this, &VeskPubMain::ApplyAudioSettings);
    connect(flow, &PublishFlow::closeRequested, this, &VeskPubMain::close);
    flow->setWarnHook([this](const QString& text) { warn(text); });
    flow->attach(AppContext::avSignal(), session());
}

void VeskPubMain::UpdateUI(PublishUiState newState)
{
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
        setWaitingButton(QStringLiteral("正在开始直播..."));
        setPublishing(false);
        ui->m_audioDeviceVolumeSlider->setEnabled(false);
        break;
    case Publishing:
        setWindowTitle(QStringLiteral("Veskdesk - 正在直播..."));
        setToggleButton(true, QStringLiteral("结束直播"));
        setPublishing(true);
        ui->m_hintLabel->show();
        ui->m_hintLabel->setText(QStringLiteral("连接成功，正在直播中..."));
        ui->m_audioDeviceEnable->setEnabled(true);
        // The microphone as the flow set it for this stream: a mute from before a resume holds.
        showMic(flow->micMuted());
        ui->m_audioDeviceEnableLayout->show();
        setSettingsEnabled(true);
        break;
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
        setWaitingButton(QStringLiteral("正在检查麦位"));
        setSettingsEnabled(false);
        break;
    case ConnectingMedia:
        setWaitingButton(QStringLiteral("正在连接到媒体服务器"));
        setSettingsEnabled(false);
        break;
    case Quitting:
        setWindowTitle(QStringLiteral("Veskdesk - 正在退出..."));
        ui->m_togglePublishBtn->setEnabled(false);
        setSettingsEnabled(false);
        break;
    }
}

// The stream went without the user's stop: the window no longer says it is live, and says why.
// The microphone button goes with the stream, which leaves the action button room for the
// state of the retry.
void VeskPubMain::showStreamLost(const QString& why)
{
    setWindowTitle(QStringLiteral("Veskdesk - 正在房间中..."));
    setPublishing(false);
    ui->m_audioDeviceEnableLayout->hide();
    ui->m_hintLabel->show();
    ui->m_hintLabel->setText(QStringLiteral("直播已中断：%1").arg(why));
}

// The user's stream is over for a reason the state does not tell (no microphone, say); the
// microphone button goes with it, as with a stream lost.
void VeskPubMain::showStreamEnded(const QString& why)
{
    ui->m_audioDeviceEnableLayout->hide();
    ui->m_hintLabel->show();
    ui->m_hintLabel->setText(why);
}

// The microphone button says what the engine's microphone does; its own signal stays
// quiet, since nothing here is the user's click.
void VeskPubMain::showMic(bool muted)
{
    ZegoMicrophoneButton* mic = ui->m_audioDeviceEnable;
    {
        const QSignalBlocker blocker(mic);
        mic->setChecked(!muted);
    }
    mic->setText(muted ? QStringLiteral("静音中") : QStringLiteral("静音"));
    mic->setProperty("mute", muted);
    repolish(mic);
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

// A state that waits for an answer: the button says what for and takes no click, unless
// the flow is bringing the user's stream back, which a click ends.
void VeskPubMain::setWaitingButton(const QString& text)
{
    if (flow->resuming())
        setToggleButton(true, QString::fromUtf8(kStopResuming));
    else
        setToggleButton(false, text);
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
    return closed || closePending || flow->quitting();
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

void VeskPubMain::warn(const QString& text)
{
    if (warningOpen) {
        // Boxes opened inside the open box's own event loop would pile up without end.
        VeskMessageBox::replaceOpen(this, text);
        return;
    }
    warningOpen = true;
    const QPointer<VeskPubMain> self(this);
    runModal([this, text] { VeskMessageBox::warning(this, text); });
    if (!self.isNull())
        warningOpen = false;
}

void VeskPubMain::setLevelMeter(bool running)
{
    if (running) {
        if (!levelTimer->isActive())
            levelTimer->start();
        return;
    }
    levelTimer->stop();
    ui->m_audioDeviceEnable->setLevel(0);
    ui->m_audioDeviceEnable->repaint();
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
}

// The flow's retry timer runs the retry itself; this is its entry by hand.
void VeskPubMain::OnRetryLoginTimer()
{
    if (!quitting())
        flow->retry();
}

void VeskPubMain::OnPublishStateUpdate(int stateCode, QString streamId, StreamPtr streamInfo)
{
    Q_UNUSED(streamInfo);
    Q_UNUSED(streamId);
    qDebug() << "Publish stateCode: " << stateCode;
}

void VeskPubMain::OnPublishQualityUpdate(QString streamId, int quality, double videoFPS, double videoKBS)
{
    qDebug() << "stream" << streamId.left(kMaxLoggedText) << "quality" << quality << "videoFPS" << videoFPS
             << "videoKBS" << videoKBS;
}

void VeskPubMain::OnDisconnectRoom(int errorCode, QString roomId)
{
    qDebug() << "OnDisconnectRoom" << errorCode << roomId.left(kMaxLoggedText);
}

void VeskPubMain::OnKickOut(int reason, QString roomId)
{
    Q_UNUSED(roomId);
    qDebug() << "OnKickOut: " << reason;
}

// ---- Session events -----------------------------------------------------------------------

void VeskPubMain::OnTogglePublishClicked(bool)
{
    qDebug() << "OnTogglePublishClicked";
    if (!quitting())
        flow->toggle();
}

void VeskPubMain::OnVeskJoinRoom(int ret, uint32_t currentChannelId, QString errMsg)
{
    qDebug() << "OnVeskJoinRoom ret" << ret << "channel id" << currentChannelId << "msg"
             << errMsg.left(kMaxLoggedText);
}

void VeskPubMain::OnVeskCheckMic(int ret, uint32_t currentChannelId, QString errMsg)
{
    Q_UNUSED(currentChannelId);
    qDebug() << "OnVeskCheckMic" << ret << errMsg.left(kMaxLoggedText);
}

void VeskPubMain::OnVeskQuitRoom(QString reason)
{
    qDebug() << reason.left(kMaxLoggedText);
}

// The kick-out, the lost seat and the dismissed room are the flow's to act on; the window
// has nothing of its own to do.
void VeskPubMain::OnVeskKickout(QString reason)
{
    Q_UNUSED(reason);
}

void VeskPubMain::OnVeskMicDisabled(QString reason)
{
    Q_UNUSED(reason);
}

void VeskPubMain::OnVeskRoomDismiss() {}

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

// ---- Close -------------------------------------------------------------------------------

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
        flow->stopActing();
        event->ignore();
        return;
    }
    closePending = false;
    qDebug() << "close vesk pub main";
    AppendStatus(QStringLiteral("退出Vesk助手，正在释放资源..."));
    flow->quit();

    // The media logout is answered through the bridge; the engine is shut down only
    // after that answer (or the time-out), since shutting it down clears the callback
    // that would bring it.
    QTimer timeout;
    timeout.setSingleShot(true);
    QEventLoop wait;
    connect(AppContext::avSignal(), &QZegoAVSignal::sigReceiveMeIfWantQuitApp, &wait, &QEventLoop::quit);
    const int waitMs = flow->mediaLogoutWaitMs();
    connect(&timeout, &QTimer::timeout, &wait, [&wait, waitMs] {
        qDebug() << "media logout not answered within" << waitMs << "ms";
        wait.quit();
    });
    timeout.start(waitMs);
    flow->leaveMediaRoom();
    const QPointer<VeskPubMain> self(this);
    wait.exec();
    if (self.isNull())
        return;
    timeout.stop();
    media()->UnInitSDK();

    for (const QMetaObject::Connection& connection : qAsConst(connections))
        disconnect(connection);
    connections.clear();
    flow->detach();
    levelTimer->stop();
    closed = true;
    session()->Logout();
    // The login window shows by now.
    keepRunningWhileHidden.reset();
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
    flow->setCaptureDeviceCount(count);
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

void VeskPubMain::OnMicOnOffChanged(int checkState)
{
    qDebug() << "OnMicOnOffChanged to " << checkState;
    // The flow switches the engine's microphone and keeps the wish for the stream's
    // resumes; the button follows what it did.
    if (checkState == Qt::Checked) {
        AppendStatus(QStringLiteral("打开麦克风"));
        flow->setMicMuted(false);
    } else if (checkState == Qt::Unchecked) {
        AppendStatus(QStringLiteral("关闭麦克风"));
        flow->setMicMuted(true);
    }
}

void VeskPubMain::OnProgChange()
{
    ui->m_audioDeviceEnable->setLevel(media()->GetCaptureSoundLevel());
    ui->m_audioDeviceEnable->repaint();
}

void VeskPubMain::OnAudioDeviceChanged(AV::AudioDeviceType deviceType, QString strDeviceId,
                                       QString strDeviceName, AV::DeviceState deviceState)
{
    if (deviceType == AV::AudioDevice_Output)
        return;
    qDebug() << "OnAudioDeviceChanged: " << strDeviceName.left(kMaxLoggedText)
             << ", ID : " << strDeviceId.left(kMaxLoggedText);
    QVeskDeviceComboBox* combo = ui->m_audioDeviceComboBox;
    if (deviceState == AV::Device_Added) {
        AppendStatus(QStringLiteral("检测到新设备: ") + strDeviceName);
        // One row per id, so that ids and rows stay parallel.
        if (deviceIds.contains(strDeviceId))
            return;
        AppendModelRow(deviceModel, strDeviceName);
        deviceIds.append(strDeviceId);
        flow->setCaptureDeviceCount(deviceIds.size());
        if (deviceIds.size() == 1) {
            media()->SetAudioDevice(strDeviceId.toUtf8().constData());
            combo->SetCurrentIndexSilently(0);
            // A microphone again: the room's own hint replaces the words that said none was left.
            if (flow->state() == InRoom)
                UpdateUI(InRoom);
        }
        combo->repaint();
        return;
    }
    if (deviceState != AV::Device_Deleted)
        return;
    AppendStatus(QStringLiteral("设备被移除: ") + strDeviceName);
    const int index = deviceIds.indexOf(strDeviceId);
    if (index < 0 || deviceModel == nullptr)
        return;
    const bool wasCurrent = index == combo->currentIndex();
    deviceIds.removeAt(index);
    flow->setCaptureDeviceCount(deviceIds.size());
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

// "打开AGC" / "关闭AGC" and the like for a box the user ticked or cleared.
void VeskPubMain::switchProcessing(const char* name, int checkState, bool (AppContext::*enable)(bool))
{
    if (checkState != Qt::Checked && checkState != Qt::Unchecked)
        return;
    const bool on = checkState == Qt::Checked;
    AppendStatus((on ? QStringLiteral("打开") : QStringLiteral("关闭")) + QString::fromLatin1(name));
    (media()->*enable)(on);
}

void VeskPubMain::OnAGCChanged(int checkState)
{
    qDebug() << "OnAGCChanged to " << checkState;
    switchProcessing("AGC", checkState, &AppContext::EnableAGC);
}

void VeskPubMain::OnAECChanged(int checkState)
{
    qDebug() << "OnAECChanged to " << checkState;
    switchProcessing("AEC", checkState, &AppContext::EnableAEC);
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
