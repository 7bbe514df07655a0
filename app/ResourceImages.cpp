#include "ResourceImages.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QWidget>

const char* const ResourceImages::kRelativeFolder = "Resources/images/";

namespace {

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// The body of a double-quoted style sheet string that reads back as `text`, so that
// spaces, quotes or parentheses in the install path cannot end the url early. Qt's
// reader first turns every backslash followed by hex digits into the character they
// name (even when that backslash is itself escaped), and only then drops the backslash
// of the remaining escapes; so a hex digit right after an escaped backslash is written
// as a six-digit escape, and a line break is continued with a backslash.
QString styleSheetString(const QString& text)
{
    QString result;
    result.reserve(text.size() + 8);
    bool afterBackslash = false;
    for (const QChar c : text) {
        if (afterBackslash && isHexDigit(c))
            result += QString::asprintf("\\%06x", unsigned(c.unicode()));
        else if (c == QLatin1Char('\\') || c == QLatin1Char('"') || c == QLatin1Char('\n') ||
                 c == QLatin1Char('\r') || c == QLatin1Char('\f'))
            result += QLatin1Char('\\') + QString(c);
        else
            result += c;
        afterBackslash = c == QLatin1Char('\\');
    }
    return result;
}

} // namespace

QString ResourceImages::folder()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Resources/images"));
}

QString ResourceImages::path(const QString& fileName)
{
    return QDir(folder()).filePath(fileName);
}

QIcon ResourceImages::windowIcon()
{
    return QIcon(path(QStringLiteral("vesk.ico")));
}

QString ResourceImages::resolveStyleSheet(const QString& styleSheet)
{
    return resolveStyleSheet(styleSheet, folder());
}

QString ResourceImages::resolveStyleSheet(const QString& styleSheet, const QString& imageFolder)
{
    static const QRegularExpression relativeUrl(
        QStringLiteral(R"(url\(\s*(["']?)Resources/images/([^"')]*)\1\s*\))"));
    if (!styleSheet.contains(QLatin1String(kRelativeFolder)))
        return styleSheet;
    QString result;
    int last = 0;
    auto it = relativeUrl.globalMatch(styleSheet);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += styleSheet.midRef(last, match.capturedStart() - last);
        result += QStringLiteral("url(\"%1\")")
                      .arg(styleSheetString(imageFolder + QLatin1Char('/') + match.captured(2)));
        last = match.capturedEnd();
    }
    result += styleSheet.midRef(last);
    return result;
}

void ResourceImages::apply(QWidget* window)
{
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    widgets.prepend(window);
    for (QWidget* widget : qAsConst(widgets)) {
        const QString sheet = widget->styleSheet();
        const QString resolved = resolveStyleSheet(sheet);
        if (resolved != sheet)
            widget->setStyleSheet(resolved);
    }
    window->setWindowIcon(windowIcon());
}
