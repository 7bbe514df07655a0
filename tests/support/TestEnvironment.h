#pragma once

#include <QString>

#include <gtest/gtest.h>

#include <memory>

class QTemporaryDir;

// Gives every test case a fresh home: HOME, TMPDIR and the XDG folders point into a
// new temporary folder that is removed after the case, so no test sees another's
// settings, logs or keys.
class TestEnvironment : public ::testing::EmptyTestEventListener
{
public:
    TestEnvironment();
    ~TestEnvironment() override;

    void OnTestStart(const ::testing::TestInfo& info) override;
    void OnTestEnd(const ::testing::TestInfo& info) override;

    // The current case's folder (HOME).
    static QString home();
    // The folder of the source tree (VESK_SOURCE_DIR overrides the one built against).
    static QString sourceDir();
    // The Python that runs the local services (VESK_PYTHON overrides the configured one).
    static QString python();

private:
    QString m_baseTmp;
    std::unique_ptr<QTemporaryDir> m_dir;
};
