#pragma once

#include <QMetaType>
#include <QString>

namespace orv {
class AuthInfo;
}

// The logged-in user, as the login answer gave it.
struct VeskAuthInfo
{
    quint32 uid = 0;
    QString account;
    QString nickname;

    void assign(const orv::AuthInfo& info);
};

Q_DECLARE_METATYPE(VeskAuthInfo)
