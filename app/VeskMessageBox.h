#pragma once

#include <QString>

class QWidget;

// The program's warning: a modal box titled "警告" with the message and a single OK
// button, no default button. The message is shown as plain text, since it often comes
// from the server; an absurdly long one is cut to what fits the screen.
class VeskMessageBox
{
public:
    static const char* const kWarningTitle; // "警告"

    // Returns after the user dismissed the box. The box survives its parent being
    // destroyed meanwhile; a caller that may be destroyed during the box guards itself.
    static void warning(QWidget* parent, const QString& text);
    // Shows `text` in the warning box open over `parent` instead of its message; false
    // when none is open.
    static bool replaceOpen(QWidget* parent, const QString& text);
};
