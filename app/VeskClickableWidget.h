#pragma once

#include <QWidget>

// A plain widget that reports a press of any mouse button as clicked(true); the main
// window's feedback link.
class VeskClickableWidget : public QWidget
{
    Q_OBJECT
public:
    explicit VeskClickableWidget(QWidget* parent = nullptr);
    ~VeskClickableWidget() override;

signals:
    void clicked(bool checked);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};
