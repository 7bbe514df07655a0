#include "VeskMessageBox.h"

#include <QMessageBox>
#include <QPointer>

const char* const VeskMessageBox::kWarningTitle = "警告";

namespace {

// Far beyond any real message; a box this full still fits a small screen.
constexpr int kMaxShownLength = 256;
constexpr int kMaxShownLineBreaks = 15;

bool isLineBreak(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator ||
           c == QChar::ParagraphSeparator;
}

// The text as shown: a server's text can be of any length, and laying out megabytes
// would hold the program for minutes in a box taller than the screen.
QString shownText(const QString& text)
{
    int end = qMin(text.size(), kMaxShownLength);
    int breaks = 0;
    for (int i = 0; i < end; ++i) {
        if (isLineBreak(text.at(i)) && ++breaks > kMaxShownLineBreaks) {
            end = i;
            break;
        }
    }
    if (end == text.size())
        return text;
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + QChar(0x2026);
}

} // namespace

void VeskMessageBox::warning(QWidget* parent, const QString& text)
{
    // On the heap: queued signals run while the box is open and may destroy the
    // parent, which takes the box with it.
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(kWarningTitle),
                                                shownText(text), QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::NoButton);
    box->exec();
    delete box;
}

bool VeskMessageBox::replaceOpen(QWidget* parent, const QString& text)
{
    const QString title = QString::fromUtf8(kWarningTitle);
    for (QMessageBox* box : parent->findChildren<QMessageBox*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (box->isVisible() && box->windowTitle() == title) {
            box->setText(shownText(text));
            return true;
        }
    }
    return false;
}
