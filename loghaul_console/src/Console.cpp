/*
 * Runs the upload dialogue from the first message to the exit status. runDialogue fixes the order:
 * count the files, check the settings, then the network, then read a number and upload, leaving
 * early at the first step that cannot go on. The counts and the number are variables shared across
 * the file, set by initUploadLog and getInputPhone before later steps read them. Output goes
 * through stdio, so text without a line end is flushed by hand before the program waits.
 */
#include "Console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "loghaul/LogHaul.h"
#include "zent/base/text.h"
#include "zent/pal/documents.h"
#include "zent/pal/reachability.h"

namespace zent::console {

namespace {

std::string phoneNumber;
int mAppLogFileNumber = 0;
int mCrashLogFileNumber = 0;

std::string homeText() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

void lineEnd() {
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

void say(const std::string& text) { std::fputs(text.c_str(), stdout); }

void initUploadLog() {
    initLogHaul(getLogPath(), getCrashPath());
    mAppLogFileNumber = getAppLogNumber();
    mCrashLogFileNumber = getCrashLogNumber();
}

// False when standard input ended before a valid number was read.
bool getInputPhone(std::istream& in) {
    say("请输入您的手机号并按回车键确认:");
    std::fflush(stdout);
    // Reading by word skips spaces and blank lines, so "abc 42" on one line serves as a wrong try
    // and its correction. A rejected word stays in phoneNumber until the next read.
    if (!(in >> phoneNumber)) return false;
    while (!isPhoneAvailable(phoneNumber)) {
        say("手机号输入错误，请重新输入您的手机号并按回车键确认:");
        std::fflush(stdout);
        if (!(in >> phoneNumber)) return false;
    }
    return true;
}

void startUpload(std::string&) {}

void updateProgress(int done, int total) { makeProgress(done, total); }

void uploadFinished(int successes, int) {
    // The bar ends in "\r", so the leading line break keeps this text from overwriting it.
    say("\n上传完成，本次共上传" + std::to_string(successes) + "个");
    lineEnd();
}

void upload() {
    // The callbacks are freed when this function returns, so the raw pointer is good only during
    // the upload call.
    auto callbacks = std::make_shared<UploadCallBack>();
    callbacks->onStart = startUpload;
    callbacks->onProgress = updateProgress;
    callbacks->onFinish = uploadFinished;
    uploadAllLogManually(phoneNumber, callbacks.get());
}

}  // namespace

std::string getLogPath() {
    // The same Documents folder that the desktop's own logs are written under.
    std::string documents = zent::pal::documentsFolder();
    if (documents.empty()) documents = homeText() + "/Documents";
    return documents + "/Zentrok/Quorvane/Log/";
}

std::string getCrashPath() { return homeText() + "/Library/Application Support/Lumeret/Crashpad/completed/"; }

bool isNetConnect() {
    uint32_t flags = 0;
    // A system that cannot be asked counts as offline: the user is told to check the network.
    if (!zent::pal::getReachabilityFlags(flags)) return false;
    // A local address is enough by itself, whatever the other flags say.
    if (flags & zent::pal::kReachabilityFlagsIsLocalAddress) return true;
    return (flags & zent::pal::kReachabilityFlagsReachable) &&
           !(flags & zent::pal::kReachabilityFlagsConnectionRequired);
}

bool isPhoneAvailable(std::string phone) { return zent::base::isPhoneNumber(phone); }

// For 1 of 8, r is 0.125: 12.5 prints as "12" because an exact half goes to the even number, and
// 6.25 cells are cut to 6. A total of 0 gives an empty bar instead of a division by zero.
std::string progressText(int done, int total) {
    // Single precision throughout, so the rounding of the shown numbers is fixed.
    float r = total > 0 ? static_cast<float>(done) / static_cast<float>(total) : 0.0f;
    float percent = 100.0f * r;
    char number[64];
    std::snprintf(number, sizeof number, "%.0f", static_cast<double>(percent));
    int cut = static_cast<int>(50.0f * r);
    std::string text = "上传进度:[" + std::to_string(done) + "/" + std::to_string(total) + "]";
    text += "[ " + std::string(number) + "% ]:[";
    for (int i = 0; i < 50; ++i) text += i < cut ? "#" : " ";
    text += "]\r";
    return text;
}

void makeProgress(int done, int total) {
    say(progressText(done, total));
    std::fflush(stdout);
}

void myPause() {
    const bool terminal = isatty(STDIN_FILENO);
    if (terminal) {
        std::fputs("按任意键继续...", stderr);
        std::fflush(stderr);
    }
    termios saved{};
    bool raw = terminal && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (raw) {
        termios t = saved;
        // Without ICANON a key arrives before Enter is pressed, and without ECHO it is not shown.
        // VMIN 1 with VTIME 0 makes read wait for one byte, however long that takes.
        t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        raw = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    }
    char key;
    // Only a read interrupted by a signal is repeated; end of input or another error ends the
    // pause.
    while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
    // raw is still true only if the mode was both read and changed, so there is something to put
    // back.
    if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

void myClear() {
    // Output sent to a file or pipe gets no escape codes.
    if (!isatty(STDOUT_FILENO)) return;
    std::fputs("\033[H\033[2J\033[3J", stdout);
    std::fflush(stdout);
}

int runDialogue(std::istream& in) {
    say("正在查询日志...\r");
    lineEnd();
    initUploadLog();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    myClear();
    if (mAppLogFileNumber == 0 && mCrashLogFileNumber == 0) {
        say("未查询到日志");
        lineEnd();
        myPause();
        return 0;
    }
    say("共获取到日志文件:" + std::to_string(mAppLogFileNumber) + "个");
    lineEnd();
    say("共获取到崩溃文件:" + std::to_string(mCrashLogFileNumber) + "个");
    lineEnd();
    // Without usable settings an upload would only report "0 uploaded", which reads as success.
    const std::string problem = getLogHaulSettingsProblem();
    // Checked before the network and the prompt, so nobody types a number for an upload that
    // cannot start.
    if (!problem.empty()) {
        std::fputs((problem + "\n").c_str(), stderr);
        std::fflush(stderr);
        return 1;
    }
    if (!isNetConnect()) {
        say("请检查网络连接后，再进行上传");
        lineEnd();
        myPause();
        return 0;
    }
    if (!getInputPhone(in)) {
        // Input ended without a number: nothing is uploaded. Finish the prompt's line.
        lineEnd();
        return 1;
    }
    say("准备上传中....\r");
    lineEnd();
    upload();
    return 0;
}

}  // namespace zent::console
