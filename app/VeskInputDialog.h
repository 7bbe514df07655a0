#pragma once

#include "ui_VeskInputDialog.h"

#include <QDialog>

// The frameless modal dialog in which the user types a feedback text. Moved by
// dragging with the left mouse button.
class VeskInputDialog : public QDialog, private Ui_VeskInputDialog
{
    Q_OBJECT
public:
    explicit VeskInputDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~VeskInputDialog() override;

    // Runs the dialog modally. Accepted: the typed text as it stands, *ok true. Cancel,
    // the close button, Escape, or the parent going away meanwhile: an empty text,
    // *ok false. ok may be null. The dialog is gone when this returns.
    static QString getText(QWidget* parent, const QString& title, const QString& placeholder,
                           const QString& text, bool* ok = nullptr, Qt::WindowFlags flags = Qt::WindowFlags(),
                           Qt::InputMethodHints hints = Qt::ImhNone);
};
