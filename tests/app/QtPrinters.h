/*
 * Gives googletest readable forms of Qt values in failure messages, through PrintTo overloads for
 * each type.
 */
#pragma once

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <ostream>

// Readable Qt values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// Red at full opacity prints as rgba(255, 0, 0, 255).
inline void PrintTo(const QColor& colour, std::ostream* os)
{
    *os << "rgba(" << colour.red() << ", " << colour.green() << ", " << colour.blue() << ", "
        << colour.alpha() << ")";
}

inline void PrintTo(const QPoint& point, std::ostream* os)
{
    *os << "(" << point.x() << ", " << point.y() << ")";
}

inline void PrintTo(const QSize& size, std::ostream* os)
{
    *os << size.width() << "x" << size.height();
}

// QRect(10, 20, 30, 40) prints as "30x40 at (10, 20)".
inline void PrintTo(const QRect& rect, std::ostream* os)
{
    *os << rect.width() << "x" << rect.height() << " at (" << rect.x() << ", " << rect.y() << ")";
}
