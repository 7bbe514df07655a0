// The answers around a feedback upload. The input is an answer body; it is read as the
// storage service's answer to the log upload, whose key goes into the feedback report,
// and as the report's own answer, which is kept up to its bound.
//
// Input: the largest piece the report's answer arrives in (0: all at once), the body.

#include "BodySink.h"
#include "ByteReader.h"
#include "FeedbackReport.h"
#include "FuzzEnvironment.h"
#include "StorageAnswer.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace {

// The report's answer is kept up to this many bytes (as in FeedbackUpload).
constexpr std::size_t kReportAnswerLimit = 64 * 1024;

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

void reportAnswer(const QByteArray& body, int largestPiece)
{
    const auto sink = BodySink::toMemory(kReportAnswerLimit, BodySink::Overflow::Cut);
    concurrency::streams::streambuf<uint8_t> buffer = sink->stream().streambuf();
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.constData());
    for (int at = 0; at < body.size();) {
        const int n = largestPiece == 0 ? body.size() - at : qMin(largestPiece, body.size() - at);
        try {
            buffer.putn_nocopy(bytes + at, size_t(n)).get();
        } catch (const std::exception&) {
            break;
        }
        at += n;
    }
    const std::string kept = sink->data().toStdString();
    FUZZ_CHECK(kept.size() <= kReportAnswerLimit);
    FUZZ_CHECK(kept == body.left(int(kReportAnswerLimit)).toStdString());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::setUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader input(data, size);
    const int largestPiece = input.u8();
    const QByteArray body = input.rest();
    reportWithStoredKey(body.toStdString());
    reportAnswer(body, largestPiece);
    return 0;
}
