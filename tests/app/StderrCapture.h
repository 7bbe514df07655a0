#pragma once

#include <QByteArray>
#include <QTemporaryFile>

// Sends file descriptor 2 into a temporary file for the capture's lifetime.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    // Everything written to stderr so far.
    QByteArray text();

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};
