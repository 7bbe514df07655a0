/*
 * Selects a row with signals blocked so the window's index-change handlers stay silent.
 */
#include "QVeskDeviceComboBox.h"

QVeskDeviceComboBox::QVeskDeviceComboBox(QWidget* parent) : QComboBox(parent) {}

QVeskDeviceComboBox::~QVeskDeviceComboBox() = default;

void QVeskDeviceComboBox::SetCurrentIndexSilently(int index)
{
    blockSignals(true);
    setCurrentIndex(index);
    blockSignals(false);
}
