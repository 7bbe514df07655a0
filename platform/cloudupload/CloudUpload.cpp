/*
 * Implements the vendor-shaped upload calls on top of cpprestsdk. Global set-up, transport, zone
 * and the abort source live in one never-destroyed state guarded by a mutex. Each upload copies
 * what it needs into an UploadTarget under that lock and then runs without it, so a later abort
 * reaches it only through the shared cancellation token. An upload builds a multipart form and
 * streams it in a POST. It writes at most 64 KiB of answer into a fixed buffer and takes the
 * storage key from that answer. The key is kept by the client record, so the returned pointer
 * stays valid after the call.
 */
#include "CloudUpload.h"

#include "FormStreamBuffer.h"
#include "HttpsRequestLimits.h"
#include "MultipartForm.h"
#include "StorageAnswer.h"

#include <cpprest/http_client.h>
#include <cpprest/rawptrstream.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A storage answer is a small JSON object; anything larger is not one.
constexpr std::size_t kAnswerLimit = 64 * 1024;
// These defaults are used when no transport was set or when a transport gives a bound of zero or
// less: 30 s per network wait and 30 min for the whole upload.
constexpr long kDefaultTimeoutMs = 30000;
constexpr long kDefaultDeadlineMs = 30 * 60 * 1000;
// The answer's head, and the answer itself: a head that never ends is cut off there.
constexpr std::uint64_t kHeadAndAnswerLimit = 128 * 1024 + kAnswerLimit;

// The abort source is cancelled at most once and is never replaced here. Once cancelled, every
// later upload copies a cancelled token and fails before it sends anything.
struct GlobalState
{
    std::mutex mutex;
    // Init calls minus cleanups. An upload needs this count above zero, and cleanup never drives
    // it below zero.
    int initCount = 0;
    bool zoneSelected = false;
    bool useHttps = false;
    std::string upHost;
    std::string caFile;
    long timeoutMs = kDefaultTimeoutMs;
    long deadlineMs = kDefaultDeadlineMs;
    pplx::cancellation_token_source abort;
};

// Never destroyed: an upload may still run on a pool thread while the process exits.
GlobalState& state()
{
    static GlobalState* const instance = new GlobalState;
    return *instance;
}

struct ClientImpl
{
    // Keys handed out through Qiniu_Rio_PutRet; a list keeps every one in place.
    std::list<std::string> keys;
};

struct UploadTarget
{
    std::string upHost;
    std::string caFile;
    long timeoutMs = kDefaultTimeoutMs;
    long deadlineMs = kDefaultDeadlineMs;
    pplx::cancellation_token abort = pplx::cancellation_token::none();
};

Qiniu_Error error(int code, const char* message)
{
    return Qiniu_Error{code, message};
}

// Certificates are always validated. The TLS callback captures its own copy of the CA path, so the
// config does not depend on how long target lives.
web::http::client::http_client_config clientConfig(const UploadTarget& target)
{
    web::http::client::http_client_config config;
    config.set_validate_certificates(true);
    config.set_timeout(std::chrono::milliseconds(target.timeoutMs));
    if (!target.caFile.empty()) {
        const std::string caFile = target.caFile;
        config.set_ssl_context_callback([caFile](boost::asio::ssl::context& context) {
            // A CA file that does not load only means fewer trusted CAs; the check stays on.
            boost::system::error_code ignored;
            context.load_verify_file(caFile, ignored);
        });
    }
    return config;
}

bool isHttpsUri(const std::string& text)
{
    if (!web::uri::validate(text))
        return false;
    const web::uri uri(text);
    return uri.scheme() == "https" && !uri.host().empty();
}

} // namespace

void Qiniu_Set_Transport(const Qiniu_Transport* transport)
{
    GlobalState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A null transport, or null fields in one, resets to no host, no CA file and the default
    // bounds. Uploads then fail with a setup error until a host is set again.
    s.upHost = transport && transport->upHost ? transport->upHost : "";
    s.caFile = transport && transport->caFile ? transport->caFile : "";
    s.timeoutMs = transport && transport->timeoutMs > 0 ? transport->timeoutMs : kDefaultTimeoutMs;
    s.deadlineMs = transport && transport->deadlineMs > 0 ? transport->deadlineMs : kDefaultDeadlineMs;
}

void Qiniu_Abort_Uploads()
{
    GlobalState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A second abort is skipped. The source is never renewed, so an abort lasts for the rest of
    // the process.
    if (!s.abort.get_token().is_canceled())
        s.abort.cancel();
}

void Qiniu_Global_Init(long)
{
    GlobalState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.initCount;
}

void Qiniu_Global_Cleanup()
{
    GlobalState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.initCount > 0)
        --s.initCount;
}

void Qiniu_Use_Zone_Huanan(int useHttps)
{
    GlobalState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.zoneSelected = true;
    s.useHttps = useHttps != 0;
}

void Qiniu_Client_InitNoAuth(Qiniu_Client* self, std::size_t bufferSize)
{
    if (!self)
        return;
    self->impl = new ClientImpl;
    self->bufferSize = bufferSize;
}

void Qiniu_Client_Cleanup(Qiniu_Client* self)
{
    if (!self)
        return;
    delete static_cast<ClientImpl*>(self->impl);
    self->impl = nullptr;
}

Qiniu_Error Qiniu_Rio_PutFile(Qiniu_Client* self, Qiniu_Rio_PutRet* ret, const char* uptoken, const char* key,
                              const char* localFile, const Qiniu_Rio_PutExtra* extra)
{
    // ret->key is cleared first, so every failure path leaves it null.
    if (ret)
        ret->key = nullptr;
    if (!self || !self->impl || !ret || !uptoken || !localFile)
        return error(Qiniu_Err_Setup, "missing argument");

    UploadTarget target;
    {
        GlobalState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.initCount == 0)
            return error(Qiniu_Err_Setup, "not initialised");
        if (!s.zoneSelected || !s.useHttps)
            return error(Qiniu_Err_Setup, "no HTTPS zone selected");
        // Copying the settings lets the lock go before any file or network work; the token keeps
        // this upload linked to a later abort.
        target = UploadTarget{s.upHost, s.caFile, s.timeoutMs, s.deadlineMs, s.abort.get_token()};
    }
    if (target.abort.is_canceled())
        return error(Qiniu_Err_Transport, "uploads aborted");
    if (!isHttpsUri(target.upHost))
        return error(Qiniu_Err_Setup, "no HTTPS upload host");

    auto form = std::make_unique<MultipartForm>();
    form->addField("token", uptoken);
    if (key)
        form->addField("key", key);
    const std::string mimeType = extra && extra->mimeType ? extra->mimeType : "application/octet-stream";
    // A file that cannot be opened or read fails here, before any connection is made.
    if (!form->addFile("file", localFile, mimeType))
        return error(Qiniu_Err_File, "cannot read the file");
    form->finish();
    const std::string contentType = form->contentType();
    // The file is read while it is sent, so its size does not decide the memory taken.
    const auto body = std::make_shared<FormStreamBuffer>(std::move(form));

    using namespace web::http;
    // The answer buffer is fixed at 64 KiB and cannot grow. A longer answer does not fit and ends
    // up as the answer error below.
    std::vector<uint8_t> answer(kAnswerLimit);
    concurrency::streams::rawptr_buffer<uint8_t> sink(answer.data(), answer.size(), std::ios::out);

    http_request request(methods::POST);
    request.set_body(concurrency::streams::streambuf<uint8_t>(body).create_istream(), body->length(),
                     contentType);
    request.set_response_stream(sink.create_ostream());

    status_code status = 0;
    bool answerRead = false;
    // No body sink tells when the head is over: the bound covers head and answer.
    HttpsRequestLimits::Bounds bounds;
    bounds.deadline = std::chrono::milliseconds(target.deadlineMs);
    bounds.maxHeadBytes = kHeadAndAnswerLimit;
    try {
        const web::uri address(target.upHost);
        // The guard bounds the request by the deadline and the head size and ties it to the abort
        // token. apply puts its limits into the config, and token() is the token that cancels the
        // request.
        HttpsRequestLimits guard(address, bounds, target.abort);
        auto config = clientConfig(target);
        guard.apply(config);
        client::http_client client(address, config);
        http_response response = client.request(request, guard.token()).get();
        status = response.status_code();
        // Wait for the body whatever the status: the client writes into the buffer
        // above until then.
        try {
            response.content_ready().get();
            answerRead = true;
        } catch (const std::exception&) {
        }
    } catch (const std::exception&) {
        return error(Qiniu_Err_Transport, "no answer from the upload host");
    }
    // Any status other than 200, redirects included, becomes the code itself; for example, a 401
    // comes back as code 401 with "upload refused".
    if (status != status_codes::OK)
        return error(status, "upload refused");
    if (!answerRead)
        return error(Qiniu_Err_Answer, "answer unreadable or too large");

    const std::size_t length =
        static_cast<std::size_t>(std::max<std::streamoff>(0, sink.getpos(std::ios::out)));
    const std::string storedKey =
        StorageAnswer::key(std::string(reinterpret_cast<const char*>(answer.data()), length));
    if (storedKey.empty())
        return error(Qiniu_Err_Answer, "answer without a key");

    ClientImpl* impl = static_cast<ClientImpl*>(self->impl);
    // Each stored upload adds one string that lives until the client cleanup, and ret->key points
    // into that string.
    impl->keys.push_back(storedKey);
    ret->key = impl->keys.back().c_str();
    // Success is reported as code 200 with the message "stored".
    return error(Qiniu_Ok, "stored");
}
