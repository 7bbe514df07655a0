/*
 * Points descriptor 2 at the temporary file, restores the saved descriptor on destruction, and
 * text() rereads the file after flushing.
 */
#include "StderrCapture.h"

#include <cstdio>
#include <unistd.h>

StderrCapture::StderrCapture()
{
    m_file.open();
    fflush(stderr);
    m_saved = dup(2);
    dup2(m_file.handle(), 2);
}

StderrCapture::~StderrCapture()
{
    fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
}

QByteArray StderrCapture::text()
{
    fflush(stderr);
    QFile reader(m_file.fileName());
    reader.open(QIODevice::ReadOnly);
    return reader.readAll();
}
