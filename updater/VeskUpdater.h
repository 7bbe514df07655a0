#pragma once

#include <QMainWindow>

class QLabel;
class QWidget;

// The updater's small frameless window, shown while the patch is applied.
class VeskUpdater : public QMainWindow
{
    Q_OBJECT
public:
    explicit VeskUpdater(QWidget* parent = nullptr);
    ~VeskUpdater() override;

private:
    void setupUi();
    void retranslateUi();

    // The form's widgets, under the form designer's default names.
    struct Ui
    {
        QWidget* centralWidget = nullptr;
        QLabel* label = nullptr;
    } ui;
};
