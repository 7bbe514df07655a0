// The IP-echo page's answer. Its body goes into the bounded body the lookup reads it
// with, in pieces as the HTTP client writes them; the lookup's last step then hands the
// text of the log block on. A 200 answer gives the text of the first bytes up to the
// bound, any other status the fallback text.
//
// Input: a status choice (0: 200), the largest piece (0: all at once), the body.

#include "BodySink.h"
#include "ByteReader.h"
#include "ClientAnswer.h"
#include "FuzzEnvironment.h"
#include "OutnetIpLookup.h"

#include <QDebug>

#include <exception>

namespace {

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::setUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader input(data, size);
    const int status = ClientAnswer::status(input.u8());
    const int largestPiece = input.u8();
    const QByteArray body = input.rest();

    const auto sink = BodySink::toMemory(OutnetIpLookup::kBodyLimit, BodySink::Overflow::Cut);
    const bool whole = ClientAnswer::write(*sink, body, largestPiece);
    FUZZ_CHECK(whole == !sink->truncated());
    FUZZ_CHECK(whole == (size_t(body.size()) <= OutnetIpLookup::kBodyLimit));
    const web::http::http_response response = ClientAnswer::complete(status, size_t(body.size()), whole);

    QString text;
    bool handedOn = false;
    bool cancelled = false;
    try {
        OutnetIpLookup::onOutnetIpResponse(response, *sink, [&](const QString& t) {
            text = t;
            handedOn = true;
            // The block's line for the page's text, as the lookup writes it.
            qDebug() << t;
        });
    } catch (const pplx::task_canceled&) {
        cancelled = true;
    }

    FUZZ_CHECK(handedOn);
    if (status == 200) {
        FUZZ_CHECK(!cancelled);
        FUZZ_CHECK(text == QString::fromUtf8(body.left(int(OutnetIpLookup::kBodyLimit))));
    } else {
        FUZZ_CHECK(cancelled);
    }
    return 0;
}
