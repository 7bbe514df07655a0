#pragma once

#include <QCheckBox>

// The microphone on/off check box of the main window. The whole button is clickable,
// not only its indicator and text. It keeps the capture level for a level bar, which is
// drawn only while the bar is switched on (it is off unless someone turns it on).
class ZegoMicrophoneButton : public QCheckBox
{
    Q_OBJECT
public:
    explicit ZegoMicrophoneButton(QWidget* parent = nullptr);
    ~ZegoMicrophoneButton() override;

    // The capture level, 0 to 100.
    void setLevel(int level);
    int currentLevel() const { return level; }
    void setLevelBarVisible(bool visible);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    int level = 0;
    bool levelBarVisible = false;
};
