/*
 * Gives GoogleTest printers for QString and QStringList, so failed assertions show their text
 * converted to std::string.
 */
#pragma once

#include <QString>
#include <QStringList>

#include <ostream>

// Readable GoogleTest failure output for Qt strings.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << "{\n";
    for (const QString& item : list)
        *out << "  " << item.toStdString() << "\n";
    *out << "}";
}
