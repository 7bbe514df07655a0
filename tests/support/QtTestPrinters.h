#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <ostream>

// Readable GoogleTest failure output for Qt strings and byte arrays.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << "{";
    for (const QString& item : list)
        *out << " \"" << item.toStdString() << "\"";
    *out << " }";
}

inline void PrintTo(const QByteArray& bytes, std::ostream* out)
{
    if (bytes.size() > 200)
        *out << "<" << bytes.size() << " bytes> \"" << bytes.left(200).toStdString() << "...\"";
    else
        *out << '"' << bytes.toStdString() << '"';
}
