#pragma once

#include <QIcon>
#include <QString>

class QWidget;

// The program's images live in Resources/images beside the executable. Forms name them
// by the relative path "Resources/images/..."; apply() points a window's style sheets and
// icon at the program's own folder, so they load whatever the current directory is.
class ResourceImages
{
public:
    // The relative prefix the forms use.
    static const char* const kRelativeFolder; // "Resources/images/"

    // Absolute folder of the images beside the running program.
    static QString folder();
    static QString path(const QString& fileName);
    // The window icon "vesk.ico".
    static QIcon windowIcon();

    // A style sheet with each url(Resources/images/...) made absolute.
    static QString resolveStyleSheet(const QString& styleSheet);
    // The same against the images folder given.
    static QString resolveStyleSheet(const QString& styleSheet, const QString& imageFolder);
    // Resolves the style sheets of the window and every widget inside it and sets the
    // window icon. Call right after setupUi.
    static void apply(QWidget* window);
};
