// Signed upload URLs and random request ids.
#pragma once

#include <string>

namespace zent {

class urlUtils {
public:
    urlUtils();
    ~urlUtils();

    void setTimeStamp();  // now, in whole seconds since 1970 UTC
    void setTimeStamp(std::string timeStamp);
    std::string getTimeStamp();
    void setRemoteObject(std::string remoteObject);
    std::string getRemoteObject();
    void setLogName(std::string logName);
    std::string getLogName();
    std::string getSignature();
    static void setUrlIp(std::string urlIp);

    std::string getLogUrl();
    std::string getCrashUrl();

    // Settings of the log-upload service; must match what the server expects.
    static std::string appId;
    static std::string accesskeyId;
    static std::string accessKeySecret;  // signs, never sent
    static std::string LogPoolName;
    static std::string CrashPoolName;
    static std::string urlIp;  // scheme and host, no trailing "/"

private:
    std::string buildUrl(const std::string& pool);

    std::string timeStamp;
    std::string logName;
    std::string remoteObject;
    std::string signature;
    std::string url;
};

namespace uuid {
class DeviceRandomUUID {
public:
    // 8-4-4-4-12 lower-case hex digits, version-4 style. Not for two threads at once.
    static std::string uuid();
};
}  // namespace uuid

}  // namespace zent
