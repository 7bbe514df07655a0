// The answers around a feedback upload. The input is an answer body; it is read as the
// storage service's answer to the log upload, whose key goes into the feedback report,
// and as the report's own answer: its body goes into the bounded body the upload reads it
// with, in pieces as the HTTP client writes them, and the upload's answer step then
// echoes what was kept to standard output (a 200) or reports the status.
//
// Input: a status choice (0: 200), the largest piece the report's answer arrives in
// (0: all at once), the body.

#include "BodySink.h"
#include "ByteReader.h"
#include "ClientAnswer.h"
#include "FeedbackReport.h"
#include "FeedbackUpload.h"
#include "FuzzEnvironment.h"
#include "LogText.h"
#include "StorageAnswer.h"

#include <nlohmann/json.hpp>

#include <QFile>

#include <cstdio>
#include <exception>
#include <string>

#include <unistd.h>

namespace {

QString g_echoFile;

void reportWithStoredKey(const std::string& answer)
{
    const std::string key = StorageAnswer::key(answer);
    if (key.empty())
        return;
    FUZZ_CHECK(key.find('\0') == std::string::npos);
    VeskAuthInfo user;
    user.uid = 12345;
    user.account = QStringLiteral("13800000001");
    user.nickname = QStringLiteral("fuzz");
    // The key reaches the report as the upload hands it on: a NUL-terminated UTF-8 text.
    const QString logKey = QString::fromUtf8(key.c_str());
    std::string report;
    try {
        report = FeedbackReport::build(QStringLiteral("feedback text"), user, logKey,
                                       FeedbackReport::deviceIdHex(QByteArray(16, '\x5a')));
    } catch (const std::exception&) {
        FuzzEnvironment::fail("a stored key made the report unwritable");
    }
    const nlohmann::json parsed = nlohmann::json::parse(report, nullptr, false);
    FUZZ_CHECK(parsed.is_object() && parsed.value("log_key", std::string("-")) == logKey.toStdString());
}

// What the answer step echoed since the last call.
QByteArray takeEcho()
{
    std::fflush(stdout);
    QFile file(g_echoFile);
    if (!file.open(QIODevice::ReadOnly))
        FuzzEnvironment::fail("cannot read standard output back");
    const QByteArray echoed = file.readAll();
    if (std::fseek(stdout, 0, SEEK_SET) != 0 || ::ftruncate(::fileno(stdout), 0) != 0)
        FuzzEnvironment::fail("cannot empty standard output");
    return echoed;
}

void reportAnswer(int status, const QByteArray& body, int largestPiece)
{
    const auto sink = BodySink::toMemory(FeedbackUpload::kAnswerLimit, BodySink::Overflow::Cut);
    const bool whole = ClientAnswer::write(*sink, body, largestPiece);
    FUZZ_CHECK(whole == (size_t(body.size()) <= FeedbackUpload::kAnswerLimit));
    const web::http::http_response response = ClientAnswer::complete(status, size_t(body.size()), whole);

    FeedbackUpload::Result result;
    try {
        result = FeedbackUpload::reportAnswer(response, *sink);
    } catch (const std::exception&) {
        FuzzEnvironment::fail("an answer cut at its bound made the report fail");
    }
    const QByteArray echoed = takeEcho();
    if (status == 200) {
        FUZZ_CHECK(result.code == 0 && result.err.isEmpty());
        // Echoed as the log shows peer text: control characters escaped, NUL included.
        const QByteArray kept = body.left(int(FeedbackUpload::kAnswerLimit));
        FUZZ_CHECK(echoed == LogText::escaped(QString::fromUtf8(kept.constData(), kept.size())).toUtf8());
    } else {
        FUZZ_CHECK(result.code == status && !result.err.isEmpty());
        FUZZ_CHECK(echoed.isEmpty());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::setUp(argc, argv);
    // The answer step echoes to standard output; it goes to a file that is read back.
    g_echoFile = FuzzEnvironment::root() + QStringLiteral("/stdout");
    if (!std::freopen(QFile::encodeName(g_echoFile).constData(), "w+", stdout))
        FuzzEnvironment::fail("cannot send standard output to a file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader input(data, size);
    const int status = ClientAnswer::status(input.u8());
    const int largestPiece = input.u8();
    const QByteArray body = input.rest();
    reportWithStoredKey(body.toStdString());
    reportAnswer(status, body, largestPiece);
    return 0;
}
