/*
 * The frameless feedback-text dialog: the constructor builds the form, makes the window draggable,
 * resolves its image paths and wires cancel and close to reject and submit to accept. getText runs
 * one such dialog modally and returns its text.
 */
#include "VeskInputDialog.h"

#include "ResourceImages.h"
#include "WindowDrag.h"

#include <QPointer>

VeskInputDialog::VeskInputDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags)
{
    setupUi(this);
    new WindowDrag(this);
    ResourceImages::apply(this);
    connect(m_cancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_closeToolBtn, &QToolButton::clicked, this, &QDialog::reject);
    connect(m_submitBtn, &QPushButton::clicked, this, &QDialog::accept);
}

VeskInputDialog::~VeskInputDialog() = default;

QString VeskInputDialog::getText(QWidget* parent, const QString& title, const QString& placeholder,
                                 const QString& text, bool* ok, Qt::WindowFlags flags,
                                 Qt::InputMethodHints hints)
{
    // On the heap: queued signals run during exec and may destroy the parent, which
    // takes the dialog with it.
    QPointer<VeskInputDialog> dialog = new VeskInputDialog(parent, flags);
    dialog->m_titleLabel->setText(title);
    dialog->m_input->setPlaceholderText(placeholder);
    dialog->m_input->setPlainText(text);
    dialog->setInputMethodHints(hints);
    const int result = dialog->exec();
    // exec also returns when the parent's destruction takes the dialog along; the guard then reads
    // null and the result counts as a rejection.
    const bool accepted = !dialog.isNull() && result == QDialog::Accepted;
    if (ok != nullptr)
        *ok = accepted;
    const QString typed = accepted ? dialog->m_input->toPlainText() : QString();
    // Deleting a null guard does nothing, so this holds after the dialog is already gone.
    delete dialog;
    return typed;
}
