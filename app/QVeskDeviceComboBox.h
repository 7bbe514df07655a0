#pragma once

#include <QComboBox>

// The main window's combo boxes: the window selects rows itself without running its
// own index-change handlers.
class QVeskDeviceComboBox : public QComboBox
{
public:
    explicit QVeskDeviceComboBox(QWidget* parent = nullptr);
    ~QVeskDeviceComboBox() override;

    // Selects the row without emitting any signal; signals are unblocked afterwards.
    void SetCurrentIndexSilently(int index);
};
