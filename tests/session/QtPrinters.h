/*
 * Prints QString values, and pairs of them, as quoted UTF-8 in googletest failure messages.
 */
#pragma once

#include <QPair>
#include <QString>

#include <ostream>

// Readable Qt strings in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QPair<QString, QString>& pair, std::ostream* os)
{
    *os << "(\"" << pair.first.toStdString() << "\", \"" << pair.second.toStdString() << "\")";
}
