#include "VersionNumbers.h"

#include <QRegularExpression>

#include <cstdint>

int versionToInt(const QString& version)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d+).(\\d+).(\\d+)"));
    const QRegularExpressionMatch match = pattern.match(version);
    if (!match.hasMatch())
        return 0;
    // A group that does not fit an int reads as 0, as toInt gives it.
    const auto part = [&match](int group) {
        return static_cast<std::uint32_t>(match.captured(group).toInt(nullptr, 10));
    };
    // Unsigned arithmetic: the bits that spill past the top wrap instead of overflowing.
    const std::uint32_t value = ((part(1) << 8 | part(2)) << 16) | part(3);
    return static_cast<int>(value);
}

int hexDigitValue(char c)
{
    int v = static_cast<signed char>(c);
    if (v >= 'a')
        v -= 32;
    if (v >= 'A')
        v -= 7;
    return v - '0';
}

char hexDigitChar(int value)
{
    return static_cast<char>(value < 10 ? value + '0' : value - 10 + 'A');
}
