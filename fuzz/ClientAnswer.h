#pragma once

#include <cpprest/http_msg.h>

#include <QByteArray>

class BodySink;

// An HTTP answer as the client hands it to a chain's last step: the body written into
// the step's sink in pieces, as the client reads it, and the response completed with
// the sink's failure when the sink refused a piece.
class ClientAnswer
{
public:
    // The status an input's choice byte stands for: the first few pick a usual one (0: 200),
    // the rest 100 + choice.
    static int status(quint8 choice);
    static constexpr int kMostPieces = 64;

    // Writes body into sink in pieces of at most largestPiece bytes (0: all at once), or in
    // kMostPieces pieces where that would take more; false when the sink refused one.
    static bool write(BodySink& sink, const QByteArray& body, int largestPiece);
    // The response of that status, complete after `size` bytes, or failed as the client
    // fails it when the body was not taken whole.
    static web::http::http_response complete(int status, std::size_t size, bool whole);
};
