#pragma once

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QStringList>

#ifdef QT_GUI_LIB
#include <QColor>
#include <QPoint>
#include <QRect>
#include <QSize>
#endif

#include <ostream>

// Readable GoogleTest failure output for Qt values; the GUI types where the test links Qt GUI.
// Every test program includes it ahead of each source (vesk_add_test). GoogleTest finds a
// PrintTo by argument-dependent lookup: these types live in the global namespace, as these
// functions do.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// One item a line: log lines and call records stay readable however long the list is.
inline void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << "{\n";
    for (const QString& item : list)
        *out << "  \"" << item.toStdString() << "\"\n";
    *out << "}";
}

inline void PrintTo(const QPair<QString, QString>& pair, std::ostream* out)
{
    *out << "(\"" << pair.first.toStdString() << "\", \"" << pair.second.toStdString() << "\")";
}

inline void PrintTo(const QByteArray& bytes, std::ostream* out)
{
    if (bytes.size() > 200)
        *out << "<" << bytes.size() << " bytes> \"" << bytes.left(200).toStdString() << "...\"";
    else
        *out << '"' << bytes.toStdString() << '"';
}

#ifdef QT_GUI_LIB
inline void PrintTo(const QColor& colour, std::ostream* out)
{
    *out << "rgba(" << colour.red() << ", " << colour.green() << ", " << colour.blue() << ", "
         << colour.alpha() << ")";
}

inline void PrintTo(const QPoint& point, std::ostream* out)
{
    *out << "(" << point.x() << ", " << point.y() << ")";
}

inline void PrintTo(const QSize& size, std::ostream* out)
{
    *out << size.width() << "x" << size.height();
}

inline void PrintTo(const QRect& rect, std::ostream* out)
{
    *out << rect.width() << "x" << rect.height() << " at (" << rect.x() << ", " << rect.y() << ")";
}
#endif
