/*
 * The login window shows the stored account and credential, keeps its one button in step with the
 * session's connection, sends a login on click and handles the answer. The button is disabled
 * while connecting, while disconnected and while waiting for an answer. It is enabled once
 * connected, or after a failed login has been warned about.
 */
#include "VeskPubLogin.h"

#include "AppContext.h"
#include "ResourceImages.h"
#include "VeskMessageBox.h"
#include "WindowDrag.h"
#include "ui_VeskPubLogin.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

namespace {
// The stored credential is an MD5 digest in hex; a password of that length is taken
// to be it and sent as it stands.
constexpr int kCredentialLength = 32;
// Compared with the session's connection state to pick the button's starting text.
constexpr int kConnected = 3;
// A server's message is logged at most this long.
constexpr int kMaxLoggedMessage = 512;
} // namespace

VeskPubLogin::VeskPubLogin(QWidget* parent) : QMainWindow(parent), ui(new Ui::VeskPubLogin)
{
    // Before the form's widgets exist: set afterwards, it makes each of them take its style
    // again.
    setWindowFlags(Qt::FramelessWindowHint);
    ui->setupUi(this);
    new WindowDrag(this);
    ResourceImages::apply(this);
    const QString version = QCoreApplication::applicationVersion();
    setWindowTitle(QStringLiteral("登录Veskdesk - v%1").arg(version));
    ui->label_version->setText(QStringLiteral("Veskdesk（v%1）").arg(version));
    setAttribute(Qt::WA_AlwaysShowToolTips);

    VeskManager* manager = AppContext::manager();
    connect(ui->m_loginBtn, &QPushButton::clicked, this, &VeskPubLogin::OnLoginButtonClicked);
    // Queued: this slot runs from the event loop after the emit returns, so direct handlers of the
    // same answer run first.
    connect(manager, &VeskManager::sigVeskOnLoginResponse, this, &VeskPubLogin::OnVeskLoginResponse,
            Qt::QueuedConnection);
    connect(manager, &VeskManager::sigVeskOnConnected, this, &VeskPubLogin::OnVeskConnected);
    connect(manager, &VeskManager::sigVeskOnDisconnected, this, &VeskPubLogin::OnVeskDisconnected);
    connect(ui->m_minToolBtn, SIGNAL(clicked(bool)), this, SLOT(showMinimized()));
    connect(ui->m_closeToolBtn, SIGNAL(clicked(bool)), this, SLOT(close()));

    QString account;
    QString credential;
    manager->settings()->GetAccount(account, credential);
    ui->m_accountEdit->setText(account);
    ui->m_passwdEdit->setText(credential);

    // A connection made before this window existed sent no signal here, so the current state sets
    // the button.
    if (manager->connectionState() == kConnected)
        OnVeskConnected();
    else
        OnVeskConnecting();
}

VeskPubLogin::~VeskPubLogin()
{
    delete ui;
}

void VeskPubLogin::OnLoginButtonClicked()
{
    qDebug() << "login clicked";
    const QString account = ui->m_accountEdit->text();
    const QString password = ui->m_passwdEdit->text();
    qDebug() << "passwd len = " << password.length();
    // Any 32-character entry, typed or stored, is sent flagged as already hashed.
    const bool alreadyHashed = password.length() == kCredentialLength;
    ui->m_loginBtn->setText(QStringLiteral("正在登录..."));
    ui->m_loginBtn->setEnabled(false);
    AppContext::manager()->Login(account, password, alreadyHashed);
}

void VeskPubLogin::OnVeskLoginResponse(int ret, QString errMsg)
{
    // Only the first 512 characters of a server message reach the log.
    qDebug() << "login response" << ret << errMsg.left(kMaxLoggedMessage);
    if (ret == 0) {
        ui->m_loginBtn->setText(QStringLiteral("已登录"));
        return;
    }
    // The warning's modal loop may destroy this window; the guard tells whether it still exists
    // before touching the button.
    const QPointer<VeskPubLogin> self(this);
    VeskMessageBox::warning(this, errMsg);
    if (self.isNull())
        return;
    ui->m_loginBtn->setText(QStringLiteral("登录"));
    ui->m_loginBtn->setEnabled(true);
}

void VeskPubLogin::OnVeskConnected()
{
    ui->m_loginBtn->setText(QStringLiteral("登录"));
    ui->m_loginBtn->setEnabled(true);
}

void VeskPubLogin::OnVeskConnecting()
{
    ui->m_loginBtn->setEnabled(false);
    ui->m_loginBtn->setText(QStringLiteral("正在连接到服务器"));
}

void VeskPubLogin::OnVeskDisconnected()
{
    ui->m_loginBtn->setEnabled(false);
    // The button stays disabled until a connected event arrives.
    ui->m_loginBtn->setText(QStringLiteral("已断开与服务器连接，正在重试..."));
}
