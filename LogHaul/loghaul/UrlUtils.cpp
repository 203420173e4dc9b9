/*
 * Builds the signed upload URLs and the random ids that tell requests apart. The account data,
 * pool names and server address are static and shared by all instances, and initLogHaul fills them
 * from the settings. Object name and time stamp belong to one instance and must be set before
 * getLogUrl or getCrashUrl, which differ only in the pool they pass to buildUrl.
 */
#include "UrlUtils.h"

#include <ctime>
#include <random>

#include "Md5.h"

namespace zent {

std::string urlUtils::appId = "ZWKYSPE7";
std::string urlUtils::accesskeyId = "ZWKYSPE7";
std::string urlUtils::accessKeySecret;
std::string urlUtils::LogPoolName = "pc_console_log";
std::string urlUtils::CrashPoolName = "pc_ts_dump";
std::string urlUtils::urlIp;

urlUtils::urlUtils() = default;
urlUtils::~urlUtils() = default;

void urlUtils::setTimeStamp() {
    timeStamp = std::to_string(static_cast<unsigned long long>(std::time(nullptr)));
}
void urlUtils::setTimeStamp(std::string value) { timeStamp = std::move(value); }
std::string urlUtils::getTimeStamp() { return timeStamp; }
void urlUtils::setRemoteObject(std::string value) { remoteObject = std::move(value); }
std::string urlUtils::getRemoteObject() { return remoteObject; }
void urlUtils::setLogName(std::string value) { logName = std::move(value); }
std::string urlUtils::getLogName() { return logName; }
std::string urlUtils::getSignature() { return signature; }
void urlUtils::setUrlIp(std::string value) { urlIp = std::move(value); }

std::string urlUtils::buildUrl(const std::string& pool) {
    url.clear();
    // The secret is appended to the signed text without a separator and enters only the MD5, never
    // the URL. The time stamp must be the same in both, which is why it is stored rather than read
    // from the clock here.
    std::string signed_ = "a=" + appId + "&b=" + pool + "&k=" + accesskeyId + "&o=" + remoteObject +
                          "&t=" + timeStamp + accessKeySecret;
    std::string sig = md5(signed_);
    url = urlIp + "/" + appId + "/" + pool + "/" + remoteObject + "?mode=0" + "&timestamp=" + timeStamp +
          "&accessKeyId=" + accesskeyId + "&signature=" + sig;
    return url;
}

std::string urlUtils::getLogUrl() { return buildUrl(LogPoolName); }
std::string urlUtils::getCrashUrl() { return buildUrl(CrashPoolName); }

namespace uuid {
namespace {
// Created at load: one generator seeded once from the system's random device.
std::random_device rd("/dev/urandom");
// Has to stay below rd, because globals of one file are initialised in the order they are
// declared.
std::mt19937 gen(rd());
std::uniform_int_distribution<> dis(0, 15);
// Picks 8, 9, a or b, the digits that mark the variant in a version 4 UUID.
std::uniform_int_distribution<> dis2(8, 11);
}  // namespace

// Groups of 8, 4, 4, 4 and 12 make 32 digits, and four hyphens bring the length to the 36
// reserved; the third group starts with the fixed version digit 4.
std::string DeviceRandomUUID::uuid() {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    auto digits = [&](int n) {
        for (int i = 0; i < n; ++i) out.push_back(hex[dis(gen)]);
    };
    digits(8);
    out += "-";
    digits(4);
    out += "-4";
    digits(3);
    out += "-";
    out.push_back(hex[dis2(gen)]);
    digits(3);
    out += "-";
    digits(12);
    return out;
}
}  // namespace uuid

}  // namespace zent
