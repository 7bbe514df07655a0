/*
 * Paints a capture-level bar on top of the check box's normal painting and makes the whole widget
 * clickable. setLevel stores the level and repaints only while the bar is shown. The bar is
 * skipped at levels of 15 or below.
 */
#include "ZegoMicrophoneButton.h"

#include <QPainter>

namespace {
// The bar stands beside the microphone image: its foot, width, full height and colour.
constexpr int kBarX = 74;
constexpr int kBarWidth = 9;
constexpr int kBarBottom = 26;
constexpr int kBarFullHeight = 19;
constexpr int kBarMinLevel = 15;
const QColor kBarColor(14, 136, 235);
} // namespace

ZegoMicrophoneButton::ZegoMicrophoneButton(QWidget* parent) : QCheckBox(parent) {}

ZegoMicrophoneButton::~ZegoMicrophoneButton() = default;

void ZegoMicrophoneButton::setLevel(int value)
{
    level = value;
    if (levelBarVisible)
        update();
}

void ZegoMicrophoneButton::setLevelBarVisible(bool visible)
{
    levelBarVisible = visible;
    update();
}

void ZegoMicrophoneButton::paintEvent(QPaintEvent* event)
{
    QCheckBox::paintEvent(event);
    if (!levelBarVisible || level <= kBarMinLevel)
        return;
    // Integer scaling of the 0–100 level onto 19 pixels: level 60 gives 60*19/100 = 11, a bar from
    // y 15 down to its foot at 26.
    const int height = level * kBarFullHeight / 100;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(kBarColor);
    painter.setBrush(kBarColor);
    painter.drawRoundedRect(QRect(kBarX, kBarBottom - height, kBarWidth, height), 8, 6);
}

bool ZegoMicrophoneButton::hitButton(const QPoint& pos) const
{
    // Any point inside the widget counts as a hit, not just the indicator and label.
    return rect().contains(pos);
}
