/*
 * Escapes log text and caps peer text: escaped() copies only when some character needs an escape,
 * and bounded() cuts long text to kPeerTextLimit characters and appends its length.
 */
#include "LogText.h"

namespace {

bool needsEscape(QChar c)
{
    const ushort code = c.unicode();
    // Control characters (a tab aside) would drive a terminal or a viewer: ESC starts
    // sequences, BS rubs out what came before.
    if ((code < 0x20 && code != '\t') || (code >= 0x7f && code <= 0x9f))
        return true;
    return code == '\\' || code == 0x2028 || code == 0x2029;
}

void appendEscape(QString& out, QChar c)
{
    switch (c.unicode()) {
    case '\\':
        out += QLatin1String("\\\\");
        break;
    case '\r':
        out += QLatin1String("\\r");
        break;
    case '\n':
        out += QLatin1String("\\n");
        break;
    case '\v':
        out += QLatin1String("\\v");
        break;
    case '\f':
        out += QLatin1String("\\f");
        break;
    default:
        out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        break;
    }
}

} // namespace

QString LogText::escaped(const QString& text)
{
    int first = 0;
    // Fast path: when no character needs an escape, the input comes back unchanged and no copy is
    // made.
    while (first < text.size() && !needsEscape(text.at(first)))
        ++first;
    if (first == text.size())
        return text;

    QString out;
    out.reserve(text.size() + 16);
    out += text.leftRef(first);
    for (int i = first; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (needsEscape(c))
            appendEscape(out, c);
        else
            out += c;
    }
    return out;
}

QString LogText::bounded(const QString& text)
{
    if (text.size() <= kPeerTextLimit)
        return text;
    // Example: a 2000-character text keeps 1024 characters, or 1023 when the 1024th is a high
    // surrogate, and ends with "... (2000 chars)".
    int keep = kPeerTextLimit;
    // Never keep half of a surrogate pair.
    if (text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QStringLiteral("... (%1 chars)").arg(text.size());
}

QString LogText::peerText(const QString& text)
{
    return bounded(text);
}
