/*
 * Turns each test-side call into one JSON object with an "op" field and passes it to the inherited
 * control() or controlOk(), reading named fields of the reply where a value is wanted. Byte
 * payloads travel as hex text, and uids travel as qint64 so that values above 2^31 - 1 stay
 * positive. Optional command filters and lengths are added only when they are not negative;
 * otherwise the field is left out. Calls that report how many connections were written to go
 * through sentCount(), which turns a reply without "ok" into -1 and an error string. restart() is
 * the only method that writes a file: it puts the sessions to take over into the state folder
 * before relaunching.
 */
#include "DevServer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace {

// Lower-case hex digits, two per byte: the bytes 0x0A 0xFF become "0aff", and an empty array gives
// an empty string.
QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

DevServer::DevServer(const QString& stateDir)
    : ServiceProcess(QStringLiteral("chat service"), QStringLiteral("devserver/chatserver.py"), stateDir)
{
}

bool DevServer::restart(const QJsonObject& sessions, int timeoutMs)
{
    QStringList extra;
    if (!sessions.isEmpty()) {
        // A fixed name in the state folder, so each restart with sessions overwrites the file the
        // previous one wrote.
        const QString path = QDir(stateDir()).filePath(QStringLiteral("sessions-taken-over.json"));
        QFile file(path);
        // Owner-only permissions are set before anything is written. Any failing step stops the
        // restart before relaunch() runs, and the error names the path.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
            file.write(QJsonDocument(sessions).toJson(QJsonDocument::Compact)) < 0) {
            setErrorString(QStringLiteral("cannot write ") + path);
            return false;
        }
        // An empty sessions object adds no argument at all, so the relaunched service gets no
        // --sessions option.
        extra << QStringLiteral("--sessions") << path;
    }
    return relaunch(extra, timeoutMs);
}

// Shared by the calls that report a connection count. A reply whose "ok" is missing or false gives
// -1 and takes its "error" text as the error string.
int DevServer::sentCount(const QJsonObject& request)
{
    const QJsonObject reply = control(request);
    if (!reply.value(QStringLiteral("ok")).toBool()) {
        setErrorString(reply.value(QStringLiteral("error")).toString());
        return -1;
    }
    // The count is "sent", falling back to "closed" and then to 0: a reply {"ok":true,"closed":2}
    // gives 2.
    return reply.value(QStringLiteral("sent")).toInt(reply.value(QStringLiteral("closed")).toInt());
}

QJsonArray DevServer::accounts()
{
    // A reply without an "accounts" array gives an empty array, because value() of a missing key
    // is undefined and toArray() of that is empty.
    return control({{QStringLiteral("op"), QStringLiteral("list_accounts")}})
        .value(QStringLiteral("accounts"))
        .toArray();
}

bool DevServer::addAccount(const QJsonObject& account)
{
    // The account's own fields are kept; an "op" key inside it is overwritten.
    QJsonObject request = account;
    request.insert(QStringLiteral("op"), QStringLiteral("add_account"));
    return controlOk(request);
}

bool DevServer::setAccount(const QString& account, const QJsonObject& fields)
{
    // "op" and "account" are inserted last, so they replace any keys of the same name in fields.
    QJsonObject request = fields;
    request.insert(QStringLiteral("op"), QStringLiteral("set_account"));
    request.insert(QStringLiteral("account"), account);
    return controlOk(request);
}

bool DevServer::setChannel(const QString& account, quint32 channelId)
{
    // Widened to qint64 so that channel ids above 2^31 - 1 are not sent as negative numbers.
    return setAccount(account, {{QStringLiteral("channel_id"), qint64(channelId)}});
}

bool DevServer::setSeat(const QString& account, int micId, int micState)
{
    // A negative micId ignores micState and clears the seat instead.
    if (micId < 0)
        return clearSeat(account);
    return setAccount(account, {{QStringLiteral("mic_id"), micId}, {QStringLiteral("mic_state"), micState}});
}

bool DevServer::clearSeat(const QString& account)
{
    // The keys are sent with JSON null values rather than being left out.
    return setAccount(account, {{QStringLiteral("mic_id"), QJsonValue::Null},
                                {QStringLiteral("mic_state"), QJsonValue::Null}});
}

bool DevServer::expireSession(quint32 uid)
{
    return controlOk(
        {{QStringLiteral("op"), QStringLiteral("expire_session")}, {QStringLiteral("uid"), qint64(uid)}});
}

QJsonObject DevServer::sessions()
{
    return control({{QStringLiteral("op"), QStringLiteral("sessions")}})
        .value(QStringLiteral("sessions"))
        .toObject();
}

QStringList DevServer::issuedSessionKeys()
{
    QStringList keys;
    // The same "sessions" request as sessions(), but the "issued" array is read instead of the
    // "sessions" object.
    const QJsonArray issued = control({{QStringLiteral("op"), QStringLiteral("sessions")}})
                                  .value(QStringLiteral("issued"))
                                  .toArray();
    for (const QJsonValue& entry : issued)
        keys << entry.toObject().value(QStringLiteral("key")).toString();
    return keys;
}

bool DevServer::delayNext(int cmd, int ms, int count)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("delay")},
                      {QStringLiteral("cmd"), cmd},
                      {QStringLiteral("ms"), ms},
                      {QStringLiteral("count"), count}});
}

bool DevServer::dropNext(int cmd, int count)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("drop")},
                      {QStringLiteral("cmd"), cmd},
                      {QStringLiteral("count"), count}});
}

bool DevServer::answerNextWith(int cmd, int ret, int count)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("set_ret")},
                      {QStringLiteral("cmd"), cmd},
                      {QStringLiteral("ret"), ret},
                      {QStringLiteral("count"), count}});
}

bool DevServer::answerNextInBody(int cmd, int ret, const QString& errMsg, int count)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("set_ret")},
                      {QStringLiteral("cmd"), cmd},
                      {QStringLiteral("ret"), ret},
                      {QStringLiteral("in_body"), true},
                      {QStringLiteral("err_msg"), errMsg},
                      {QStringLiteral("count"), count}});
}

bool DevServer::answerNextWithBody(int cmd, const QByteArray& plainBody, int count)
{
    // The body is sent as hex text, so any bytes, including zero bytes, survive the JSON request.
    return controlOk({{QStringLiteral("op"), QStringLiteral("set_body")},
                      {QStringLiteral("cmd"), cmd},
                      {QStringLiteral("hex"), hex(plainBody)},
                      {QStringLiteral("count"), count}});
}

bool DevServer::answerNextWithFrame(int cmd, const QJsonObject& frame, int count)
{
    // "op", "cmd" and "count" are inserted after the frame fields are copied, so they replace any
    // frame keys of the same name.
    QJsonObject request = frame;
    request.insert(QStringLiteral("op"), QStringLiteral("set_frame"));
    request.insert(QStringLiteral("cmd"), cmd);
    request.insert(QStringLiteral("count"), count);
    return controlOk(request);
}

bool DevServer::answerNextAs(int cmd, int answerCmd, bool thenReal, int count)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("set_cmd")},
                      {QStringLiteral("cmd"), cmd},
                      {QStringLiteral("answer_cmd"), answerCmd},
                      {QStringLiteral("then_real"), thenReal},
                      {QStringLiteral("count"), count}});
}

int DevServer::dropConnections(quint32 uid)
{
    return sentCount(
        {{QStringLiteral("op"), QStringLiteral("drop_connections")}, {QStringLiteral("uid"), qint64(uid)}});
}

bool DevServer::refuseConnections(bool on, bool unlisten)
{
    // The mode is always sent, even when on is false.
    return controlOk(
        {{QStringLiteral("op"), QStringLiteral("refuse")},
         {QStringLiteral("on"), on},
         {QStringLiteral("mode"), unlisten ? QStringLiteral("unlisten") : QStringLiteral("close")}});
}

bool DevServer::stall(bool on)
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("stall")}, {QStringLiteral("on"), on}});
}

bool DevServer::splitNext(int chunkSize, int pauseMs, int count, int cmd)
{
    QJsonObject request{{QStringLiteral("op"), QStringLiteral("split_next")},
                        {QStringLiteral("size"), chunkSize},
                        {QStringLiteral("pause_ms"), pauseMs},
                        {QStringLiteral("count"), count}};
    // Without a command filter the "cmd" key is absent, so the split is not limited to one
    // command.
    if (cmd >= 0)
        request.insert(QStringLiteral("cmd"), cmd);
    return controlOk(request);
}

bool DevServer::mergeNext(int count, int cmd)
{
    QJsonObject request{{QStringLiteral("op"), QStringLiteral("merge_next")},
                        {QStringLiteral("count"), count}};
    if (cmd >= 0)
        request.insert(QStringLiteral("cmd"), cmd);
    return controlOk(request);
}

int DevServer::flushMerged()
{
    // A reply without a numeric "flushed" gives -1.
    return control({{QStringLiteral("op"), QStringLiteral("flush")}})
        .value(QStringLiteral("flushed"))
        .toInt(-1);
}

int DevServer::sendRaw(const QByteArray& bytes, quint32 uid)
{
    return sentCount({{QStringLiteral("op"), QStringLiteral("send_raw")},
                      {QStringLiteral("hex"), hex(bytes)},
                      {QStringLiteral("uid"), qint64(uid)}});
}

int DevServer::sendPacket(int cmd, int seq, const QByteArray& body, qint64 totalLength, int headerLength,
                          quint32 uid)
{
    QJsonObject request{{QStringLiteral("op"), QStringLiteral("send_packet")},
                        {QStringLiteral("cmd"), cmd},
                        {QStringLiteral("seq"), seq},
                        {QStringLiteral("body_hex"), hex(body)},
                        {QStringLiteral("headerlng"), headerLength},
                        {QStringLiteral("uid"), qint64(uid)}};
    // A negative totalLength leaves "totallng" out. headerLength is always sent, and it is 20 by
    // default.
    if (totalLength >= 0)
        request.insert(QStringLiteral("totallng"), totalLength);
    return sentCount(request);
}

int DevServer::pushChannelMsg(quint32 uid, const QJsonObject& msg)
{
    // The message fields come first; "op" and "uid" then replace any keys of the same name.
    QJsonObject request = msg;
    request.insert(QStringLiteral("op"), QStringLiteral("push_channel_msg"));
    request.insert(QStringLiteral("uid"), qint64(uid));
    return sentCount(request);
}

int DevServer::pushRaw(const QByteArray& body, quint32 uid)
{
    return sentCount({{QStringLiteral("op"), QStringLiteral("push_raw")},
                      {QStringLiteral("hex"), hex(body)},
                      {QStringLiteral("uid"), qint64(uid)}});
}

int DevServer::notify(const QByteArray& body, quint32 uid)
{
    return sentCount({{QStringLiteral("op"), QStringLiteral("notify")},
                      {QStringLiteral("hex"), hex(body)},
                      {QStringLiteral("uid"), qint64(uid)}});
}

int DevServer::kickout(quint32 uid, const QString& reason, bool endSession)
{
    return sentCount({{QStringLiteral("op"), QStringLiteral("kickout")},
                      {QStringLiteral("uid"), qint64(uid)},
                      {QStringLiteral("reason"), reason},
                      {QStringLiteral("end_session"), endSession}});
}

QJsonArray DevServer::requests(int cmd)
{
    QJsonObject request{{QStringLiteral("op"), QStringLiteral("requests")}};
    if (cmd >= 0)
        request.insert(QStringLiteral("cmd"), cmd);
    // A negative cmd sends no filter and returns the requests of every command.
    return control(request).value(QStringLiteral("requests")).toArray();
}

int DevServer::connectionCount()
{
    // A reply without a numeric "count" gives -1, so a failed query is not mistaken for zero
    // connections.
    return control({{QStringLiteral("op"), QStringLiteral("connections")}})
        .value(QStringLiteral("count"))
        .toInt(-1);
}

bool DevServer::waitForRequests(int cmd, int count, int timeoutMs)
{
    // Each poll makes a full requests() round trip and compares the array's size, so cmd < 0
    // counts requests of every command.
    return waitUntil([&] { return requests(cmd).size() >= count; }, timeoutMs);
}

bool DevServer::waitForConnections(int count, int timeoutMs, quint32 uid)
{
    // timeout_ms 0 makes every query answer at once; the waiting and the time limit stay on this
    // side in waitUntil().
    const QJsonObject request{{QStringLiteral("op"), QStringLiteral("wait_connections")},
                              {QStringLiteral("count"), count},
                              {QStringLiteral("uid"), qint64(uid)},
                              {QStringLiteral("timeout_ms"), 0}};
    // A reply without a true "met" counts as not met yet, so polling continues until the time
    // limit.
    return waitUntil([&] { return control(request).value(QStringLiteral("met")).toBool(); }, timeoutMs);
}

bool DevServer::reset()
{
    return controlOk({{QStringLiteral("op"), QStringLiteral("reset")}});
}
