#include "VeskMessageBox.h"

#include <QMessageBox>
#include <QPointer>

const char* const VeskMessageBox::kWarningTitle = "警告";

void VeskMessageBox::warning(QWidget* parent, const QString& text)
{
    // On the heap: queued signals run while the box is open and may destroy the
    // parent, which takes the box with it.
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(kWarningTitle), text,
                                                QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::NoButton);
    box->exec();
    delete box;
}
