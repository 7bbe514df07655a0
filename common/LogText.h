#pragma once

#include <QString>

// Text as it goes into a log line. One line of the log is one message: every character
// that a viewer or a line-splitting reader could take as the end of a line, or a terminal
// as a command, is written as an escape, and so is the backslash itself, so the original
// text can always be read back.
// The log handler escapes every message, once and whole; text that came from a peer is cut
// to a bounded length before it goes into a message.
class LogText
{
public:
    // Characters of peer text kept in one log line.
    static constexpr int kPeerTextLimit = 1024;

    // Backslash as \\, CR \r, LF \n, VT \v, FF \f; every other control character (C0 but
    // the tab, DEL, C1) and the separators U+2028 and U+2029 as \uXXXX. Everything else is
    // kept as it is.
    static QString escaped(const QString& text);
    // The first kPeerTextLimit characters and the total length, when the text is longer.
    static QString bounded(const QString& text);
    // Text from a peer, ready to go into a log message: bounded, not escaped. Escaping it
    // here as well would escape it twice in the file, and a reader could no longer tell
    // the peer's backslashes from the escapes without knowing where its text begins.
    static QString peerText(const QString& text);
};
