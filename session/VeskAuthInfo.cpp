/*
 * Copies the user id, account and nickname from a login answer's AuthInfo.
 */
#include "VeskAuthInfo.h"

#include "auth.pb.h"

void VeskAuthInfo::assign(const orv::AuthInfo& info)
{
    uid = info.uid();
    account = QString::fromStdString(info.user_account());
    nickname = QString::fromStdString(info.nick_name());
}
