/*
 * Turns the device id into hex and assembles the feedback report as nested JSON objects for
 * client, device and profile, next to the user's text and the log key.
 */
#include "FeedbackReport.h"

#include "VersionNumbers.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <nlohmann/json.hpp>

#include <cstdint>

namespace {
constexpr int kClientType = 3;
} // namespace

QString FeedbackReport::deviceIdHex(const QByteArray& deviceId)
{
    QString hex;
    hex.reserve(deviceId.size() * 2);
    for (const char c : deviceId) {
        // Going through unsigned char keeps bytes above 0x7f from turning negative; example: 0xA7
        // gives digit 0xA from the shift, then 0x7 from the mask.
        const int byte = static_cast<unsigned char>(c);
        hex += QLatin1Char(hexDigitChar(byte >> 4));
        hex += QLatin1Char(hexDigitChar(byte & 0x0f));
    }
    return hex;
}

std::string FeedbackReport::build(const QString& content, const VeskAuthInfo& user, const QString& logKey,
                                  const QString& deviceIdHex)
{
    // nlohmann::json keeps object keys in a std::map, so they come out sorted.
    nlohmann::json clientInfo;
    clientInfo["build"] = "";
    clientInfo["client_type"] = kClientType;
    clientInfo["product"] = "";
    clientInfo["version"] = QCoreApplication::applicationVersion().toStdString();

    nlohmann::json deviceInfo;
    deviceInfo["device_id"] = deviceIdHex.toStdString();
    deviceInfo["manufacturer"] = QSysInfo::currentCpuArchitecture().toStdString();
    deviceInfo["model"] = QSysInfo::machineHostName().toStdString();
    deviceInfo["network"] = "";
    deviceInfo["operator"] = QSysInfo::kernelType().toStdString();
    deviceInfo["os_version"] = QSysInfo::kernelVersion().toStdString();
    deviceInfo["product"] = QSysInfo::prettyProductName().toStdString();

    nlohmann::json profile;
    profile["account"] = user.account.toStdString();
    profile["name"] = user.nickname.toStdString();
    // The uid is written as a 32-bit signed number whatever its type in VeskAuthInfo.
    profile["uid"] = static_cast<std::int32_t>(user.uid);

    nlohmann::json report;
    report["client_info"] = clientInfo;
    report["content"] = content.toStdString();
    report["device_info"] = deviceInfo;
    report["log_key"] = logKey.toStdString();
    report["profile"] = profile;
    // dump() throws when a string is not valid UTF-8, which is how build() fails.
    return report.dump();
}
