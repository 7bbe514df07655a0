#include "ClientAnswer.h"

#include "BodySink.h"

#include <QtGlobal>

#include <exception>
#include <iterator>
#include <stdexcept>

bool ClientAnswer::write(BodySink& sink, const QByteArray& body, int largestPiece)
{
    concurrency::streams::streambuf<uint8_t> buffer = sink.stream().streambuf();
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.constData());
    // Each piece is a task of the stream library; a few dozen show every way a piece can
    // meet the sink's bound, and thousands of one-byte pieces would only slow each input.
    const int piece =
        largestPiece == 0 ? body.size() : qMax(largestPiece, (body.size() + kMostPieces - 1) / kMostPieces);
    for (int at = 0; at < body.size();) {
        const int n = qMin(piece, body.size() - at);
        try {
            buffer.putn_nocopy(bytes + at, size_t(n)).get();
        } catch (const std::exception&) {
            return false;
        }
        at += n;
    }
    return true;
}

web::http::http_response ClientAnswer::complete(int status, std::size_t size, bool whole)
{
    web::http::http_response response(static_cast<web::http::status_code>(status));
    response._get_impl()->_complete(
        size, whole ? std::exception_ptr()
                    : std::make_exception_ptr(std::length_error("answer body exceeds its limit")));
    return response;
}

int ClientAnswer::status(quint8 choice)
{
    static const int kStatuses[] = {200, 404, 500, 302, 204};
    return choice < int(std::size(kStatuses)) ? kStatuses[choice] : 100 + choice;
}
