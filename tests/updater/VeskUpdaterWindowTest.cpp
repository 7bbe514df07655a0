/*
 * Builds the updater window and checks the fixed look it gets at construction: its object names, a
 * frameless top-level window of 115 by 49 with its title, and a central widget holding one named
 * label with the update text.
 */
#include "VeskUpdater.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace {

TEST(VeskUpdaterWindowTest, IsASmallFramelessWindowWithItsText)
{
    VeskUpdater window;
    EXPECT_EQ(window.objectName(), QStringLiteral("VeskUpdaterClass"));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window.isWindow());
    EXPECT_EQ(window.size(), QSize(115, 49));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("VeskUpdater"));
    ASSERT_NE(window.centralWidget(), nullptr);
    EXPECT_EQ(window.centralWidget()->objectName(), QStringLiteral("centralWidget"));
    auto* label = window.centralWidget()->findChild<QLabel*>(QStringLiteral("label"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("正在更新Veskdesk"));
    EXPECT_EQ(label->geometry(), QRect(0, 0, 121, 51));
}

} // namespace
