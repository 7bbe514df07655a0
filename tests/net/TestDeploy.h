#pragma once

#include <QByteArray>
#include <QtGlobal>

// Points the deployment settings at a deploy.ini in the current test's home folder.
class TestDeploy
{
public:
    // Chat server on 127.0.0.1:port; an empty modulus keeps the build-time default.
    static void write(quint16 port, const QByteArray& rsaModulus = QByteArray());
};
