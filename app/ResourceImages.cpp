#include "ResourceImages.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QWidget>

const char* const ResourceImages::kRelativeFolder = "Resources/images/";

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
    static const QRegularExpression relativeUrl(
        QStringLiteral(R"(url\(\s*(["']?)Resources/images/([^"')]*)\1\s*\))"));
    if (!styleSheet.contains(QLatin1String(kRelativeFolder)))
        return styleSheet;
    // Quoted, so that spaces or parentheses in the install path cannot end the url early.
    QString base = folder();
    base.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    QString result;
    int last = 0;
    auto it = relativeUrl.globalMatch(styleSheet);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += styleSheet.midRef(last, match.capturedStart() - last);
        result += QStringLiteral("url(\"%1/%2\")").arg(base, match.captured(2));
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
