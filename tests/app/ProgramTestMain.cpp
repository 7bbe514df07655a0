// The main of the program's tests: the application object is the program's own, so the
// window swap runs in the event loop the program runs.
#include "TestEnvironment.h"
#include "VeskApplication.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases needs no application object (and no display).
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    QCoreApplication::setOrganizationName(QStringLiteral("Vesk"));
    QCoreApplication::setApplicationName(QStringLiteral("VeskPublisher"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.1.11"));
    VeskApplication app(argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestEnvironment);
    return RUN_ALL_TESTS();
}
