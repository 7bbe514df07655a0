/*
 * Reports every mouse press, whatever the button, as clicked(true).
 */
#include "VeskClickableWidget.h"

VeskClickableWidget::VeskClickableWidget(QWidget* parent) : QWidget(parent) {}

VeskClickableWidget::~VeskClickableWidget() = default;

void VeskClickableWidget::mousePressEvent(QMouseEvent*)
{
    emit clicked(true);
}
