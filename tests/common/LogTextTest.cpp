/*
 * Tests LogText's escaping and length bounding. Each case from the table is passed through
 * escaped() and compared with its expected text. The result is then read back by the local
 * unescape(), which must give the original. It is also searched for any line separator or terminal
 * control that survived. A seeded random run repeats the read-back check on mixed texts. bounded()
 * and peerText() are checked for cutting at kPeerTextLimit and adding the total length.
 */
#include "LogText.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <iterator>
#include <optional>

namespace {

// Reads an escaped text back; nullopt for a backslash that starts no escape.
std::optional<QString> unescape(const QString& text)
{
    // Builds the plain text one character at a time: characters other than a backslash are copied,
    // and each backslash must start one of the escapes handled below, or the whole read fails.
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('\\')) {
            out += text.at(i);
            continue;
        }
        // Steps past the backslash; a backslash as the last character has nothing to escape, so
        // the text cannot have come from escaped().
        if (++i == text.size())
            return std::nullopt;
        switch (text.at(i).unicode()) {
        case '\\':
            out += QLatin1Char('\\');
            break;
        case 'r':
            out += QLatin1Char('\r');
            break;
        case 'n':
            out += QLatin1Char('\n');
            break;
        case 'v':
            out += QLatin1Char('\v');
            break;
        case 'f':
            out += QLatin1Char('\f');
            break;
        case 'u': {
            bool ok = false;
            // Takes up to four characters after the u and reads them as hex, so "u001c" gives
            // 0x1c.
            const ushort code = text.mid(i + 1, 4).toUShort(&ok, 16);
            // mid() returns fewer than four characters near the end and toUShort may still read
            // them, so the size check demands that all four digits exist: with the u at i, the
            // last digit sits at i + 4, which must be below size().
            if (!ok || i + 4 >= text.size())
                return std::nullopt;
            out += QChar(code);
            // Skips the four digits; the loop's ++i then moves past the last one.
            i += 4;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

// One table row: name becomes the test's name, and text and expected are UTF-16 literals so
// non-Latin and separator characters can be written directly.
struct EscapeCase
{
    const char* name;
    const char16_t* text;
    const char16_t* expected;
};

// gtest calls this to print a parameter, so a failure shows the case name rather than raw struct
// bytes.
void PrintTo(const EscapeCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogTextEscape : public ::testing::TestWithParam<EscapeCase>
{
};

TEST_P(LogTextEscape, WritesEveryLineSeparatorAsAnEscape)
{
    const QString text = QString::fromUtf16(GetParam().text);
    const QString escaped = LogText::escaped(text);
    EXPECT_EQ(escaped, QString::fromUtf16(GetParam().expected));
    // Reading the escaped text back must give the input, so the escaping loses nothing.
    EXPECT_EQ(unescape(escaped), std::optional<QString>(text));
    // Nothing a line-splitting reader honours is left.
    EXPECT_EQ(
        escaped
            .split(QRegularExpression(QStringLiteral("[\\r\\n\\v\\f\\x1c-\\x1e\\x{85}\\x{2028}\\x{2029}]")))
            .size(),
        1);
    // Nor anything a terminal would act on.
    EXPECT_FALSE(escaped.contains(QRegularExpression(QStringLiteral("[\\x00-\\x08\\x0a-\\x1f\\x7f-\\x9f]"))));
}

// The last argument names each instance after its row's name, which must be a valid test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTextEscape,
    ::testing::Values(EscapeCase{"Plain", u"进入房间 abc", u"进入房间 abc"},
                      EscapeCase{"CrLf", u"a\r\nb", u"a\\r\\nb"},
                      EscapeCase{"VerticalTabAndFormFeed", u"a\vb\fc", u"a\\vb\\fc"},
                      EscapeCase{"UnicodeSeparators", u"a\u0085b\u2028c\u2029d",
                                 u"a\\u0085b\\u2028c\\u2029d"},
                      EscapeCase{"RecordSeparators", u"a\x1c\x1d\x1e", u"a\\u001c\\u001d\\u001e"},
                      // A terminal would act on these: colour, bell, rubbing out.
                      EscapeCase{"TerminalControls", u"\x1b[31mred\x07\bx", u"\\u001b[31mred\\u0007\\u0008x"},
                      EscapeCase{"OtherC0DelAndC1",
                                 u"a\x01"
                                 u"b\x7f\x9b",
                                 u"a\\u0001b\\u007f\\u009b"},
                      EscapeCase{"TabStays", u"a\tb", u"a\tb"},
                      // Without its own escape, a backslash before n would read back as a line break.
                      EscapeCase{"Backslash", u"a\\nb\\", u"a\\\\nb\\\\"}, EscapeCase{"Empty", u"", u""}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(LogText, EscapingReadsBackForAnyText)
{
    // A fixed seed makes every run draw the same 500 texts, so a failure repeats.
    QRandomGenerator random(7);
    // Mixes backslash, 'u' and '0' with separators and controls so that random texts can contain
    // runs such as a backslash followed by "u0" that look like escapes and must survive the round
    // trip.
    const char16_t alphabet[] = u"ab\\\r\n\v\f\x1c\x1e\u0085\u2028\u2029u0\x1b\x07\b\t\x7f";
    for (int round = 0; round < 500; ++round) {
        QString text;
        // Lengths run from 0 to 11, so the empty text is drawn too.
        const int length = int(random.bounded(12));
        for (int i = 0; i < length; ++i)
            text += QChar(alphabet[random.bounded(int(std::size(alphabet)) - 1)]);
        EXPECT_EQ(unescape(LogText::escaped(text)), std::optional<QString>(text)) << text.toStdString();
    }
}

TEST(LogText, PeerTextIsCutToItsLimitWithTheTotalLength)
{
    // A text of exactly the limit is returned unchanged; cutting starts only above it.
    const QString exact(LogText::kPeerTextLimit, QLatin1Char('a'));
    EXPECT_EQ(LogText::bounded(exact), exact);

    const QString huge = QString(5000, QLatin1Char('b'));
    // 5000 characters are cut to the limit, and the suffix reports the full original length.
    EXPECT_EQ(LogText::bounded(huge),
              QString(LogText::kPeerTextLimit, QLatin1Char('b')) + QStringLiteral("... (5000 chars)"));

    // A character outside the basic plane is kept whole or not at all.
    const QString pair = QString::fromUtf16(u"\U0001F600");
    // The limit - 1 'c' characters are followed by a surrogate pair, giving limit + 1 UTF-16
    // units. Cutting at the limit would split the pair, so the cut falls back to limit - 1, while
    // the suffix still counts limit + 1.
    const QString straddling = QString(LogText::kPeerTextLimit - 1, QLatin1Char('c')) + pair;
    EXPECT_EQ(LogText::bounded(straddling),
              QString(LogText::kPeerTextLimit - 1, QLatin1Char('c')) +
                  QStringLiteral("... (%1 chars)").arg(LogText::kPeerTextLimit + 1));

    // Peer text goes into a message bounded but unescaped: the log handler escapes the
    // whole message once.
    const QString lines = QString(LogText::kPeerTextLimit + 10, QLatin1Char('\n'));
    // peerText cuts like bounded() but leaves the newlines raw.
    EXPECT_EQ(LogText::peerText(lines),
              QString(LogText::kPeerTextLimit, QLatin1Char('\n')) +
                  QStringLiteral("... (%1 chars)").arg(LogText::kPeerTextLimit + 10));
}

} // namespace
