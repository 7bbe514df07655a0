/*
 * Parses the gtest flags, creates the Qt application object the build chooses, and registers
 * TestEnvironment so that each case runs in a new home.
 */
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#ifdef VESK_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases needs no application object (and no display).
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // Created after InitGoogleTest, which has already taken its own flags out of argc and argv.
    TestApplication app(argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestEnvironment);
    return RUN_ALL_TESTS();
}
