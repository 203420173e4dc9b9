// The library's demonstration program: counts and uploads the user's logs with a fixed phone
// number, printing each callback. Exported only under the version LOGHAUL_DEMO (reach it with
// dlvsym): a plain "main" in a library would become the main of every program linked against
// it that takes its own main from a static library (as test programs do).
#include <iostream>
#include <string>

#include "loghaul/LogHaul.h"
#include "zent/pal/documents.h"

extern "C" __attribute__((visibility("default"))) int loghaul_demo_main() {
    UploadCallBack callbacks;
    callbacks.onStart = [](std::string& path) { std::cout << "start func:" << path << std::endl; };
    callbacks.onProgress = [](int successes, int total) {
        std::cout << "progress func:" << successes << "/" << total << std::endl;
    };
    callbacks.onFinish = [](int successes, int total) {
        std::cout << "finish func:" << successes << "/" << total << std::endl;
    };
    const std::string base = zent::pal::documentsFolder() + "/Zentrok/Quorvane/";
    initLogHaul(base + "Log/", base + "Crash/");
    std::cout << "app log 文件数目" << getAppLogNumber() << std::endl;
    std::cout << "crash log 文件数目" << getCrashLogNumber() << std::endl;
    uploadAllLogManually("123456", &callbacks);
    return 0;
}
__asm__(".symver loghaul_demo_main,main@LOGHAUL_DEMO");
