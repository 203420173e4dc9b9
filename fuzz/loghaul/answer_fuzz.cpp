// Uploads one crash dump per run through libloghaul's entry points and the HTTP engine to a small
// HTTP server on 127.0.0.1 in this process, which answers with a status and a body taken from the
// fuzzer's input, delivered in pieces of its choosing (a stated length, chunked, up to the close,
// or cut short). The batch must count the file as confirmed, and delete it, exactly when the whole
// answer arrived and its first comma-separated field holds "000000" at characters 9 to 14.
//
// Input: byte 0 picks the status, byte 1 how the body travels, byte 2 the piece sizes; the rest is
// the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The library's entry points carry unmangled names and take and return library strings: clang
// warns about the one that returns a string.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#include "loghaul/LogHaul.h"
#pragma clang diagnostic pop

namespace {

enum class Delivery { Length, Chunked, UntilClose, CutShort };

struct Answer {
    int status = 200;
    Delivery delivery = Delivery::Length;
    std::vector<std::string> pieces;
};

std::mutex answerMutex;
Answer answer;
int requestsServed = 0;

std::string folder;  // the fuzzer's own folder under /tmp, removed at exit

void removeFolder() {
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "answer_fuzz: %s\n", what);
    removeFolder();
    abort();
}

bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads one request (headers and the body its Content-Length states) and answers it as told.
void serve(int fd) {
    std::string in;
    char buf[4096];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
    }
    std::string head = lower(in.substr(0, end));
    size_t length = 0;
    if (size_t p = head.find("\r\ncontent-length:"); p != std::string::npos)
        length = strtoul(head.c_str() + p + 17, nullptr, 10);
    if (head.find("\r\nexpect: 100-continue") != std::string::npos)
        sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    size_t have = in.size() - end - 4;
    while (have < length) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
    }

    Answer a;
    {
        std::lock_guard<std::mutex> g(answerMutex);
        a = answer;
        ++requestsServed;
    }
    size_t total = 0;
    for (auto& p : a.pieces) total += p.size();
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\nConnection: close\r\n";
    switch (a.delivery) {
        case Delivery::Length:
            out += "Content-Length: " + std::to_string(total) + "\r\n\r\n";
            break;
        case Delivery::CutShort:
            out += "Content-Length: " + std::to_string(total + 1) + "\r\n\r\n";
            break;
        case Delivery::Chunked:
            out += "Transfer-Encoding: chunked\r\n\r\n";
            break;
        case Delivery::UntilClose:
            out += "\r\n";
            break;
    }
    if (!sendAll(fd, out)) return;
    for (auto& p : a.pieces) {
        if (a.delivery == Delivery::Chunked) {
            if (p.empty()) continue;  // an empty chunk would end the body
            char size[32];
            snprintf(size, sizeof size, "%zx\r\n", p.size());
            if (!sendAll(fd, size + p + "\r\n")) return;
        } else if (!sendAll(fd, p)) {
            return;
        }
    }
    if (a.delivery == Delivery::Chunked) sendAll(fd, "0\r\n\r\n");
}

void serverLoop(int listener) {
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(fd);
        shutdown(fd, SHUT_WR);
        close(fd);
    }
}

// The confirmation rule, read from the answer as a whole.
bool confirms(const std::string& body) {
    size_t comma = body.find(',');
    std::string first = comma == std::string::npos ? body : body.substr(0, comma);
    if (first.size() < 15) return false;
    for (size_t i = 9; i < 15; ++i)
        if (first[i] != '0') return false;
    return true;
}

struct Batch {
    int starts = 0, progresses = 0, finishes = 0;
    int successes = -1, total = -1;
};
Batch batch;
UploadCallBack callbacks;

std::string crashes;
const std::string kDump = "answer.dmp";

void setUp() {
    char tmpl[] = "/tmp/loghaul-answer-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) fail("no temporary folder");
    folder = tmpl;
    atexit(removeFolder);
    crashes = folder + "/crashes/";
    std::filesystem::create_directories(crashes);
    std::filesystem::create_directories(folder + "/logs");

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        fail("cannot listen on 127.0.0.1");
    std::thread(serverLoop, listener).detach();

    setenv("LOGHAUL_CONFIG", (folder + "/none.conf").c_str(), 1);
    setenv("LOGHAUL_SERVER", ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);
    setenv("LOGHAUL_ACCESS_KEY_SECRET", "fuzz-secret", 1);
    setenv("LOGHAUL_SCRAMBLE_KEY", "000102030405060708090a0b0c0d0e0f", 1);
    setenv("LOGHAUL_TIMEOUT", "5", 1);
    initLogHaul(folder + "/logs/", crashes);
    if (!getLogHaulSettingsProblem().empty()) fail("settings refused");

    callbacks.onStart = [](std::string&) { ++batch.starts; };
    callbacks.onProgress = [](int, int) { ++batch.progresses; };
    callbacks.onFinish = [](int s, int t) {
        ++batch.finishes;
        batch.successes = s;
        batch.total = t;
    };
}

const int kStatuses[] = {200, 201, 202, 400, 403, 404, 409, 413, 500, 502, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    if (size < 3 || size > 4096) return 0;

    Answer a;
    a.status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
    a.delivery = static_cast<Delivery>(data[1] % 4);
    std::string body(reinterpret_cast<const char*>(data + 3), size - 3);
    uint32_t rng = 0x9E3779B9u ^ data[2];
    for (size_t pos = 0; pos < body.size();) {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        size_t n = data[2] & 1 ? 1 + rng % 24 : body.size();
        if (n > body.size() - pos) n = body.size() - pos;
        a.pieces.push_back(body.substr(pos, n));
        pos += n;
    }
    {
        std::lock_guard<std::mutex> g(answerMutex);
        answer = a;
        requestsServed = 0;
    }
    const std::string path = crashes + kDump;
    if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary) << "dump";

    batch = Batch{};
    uploadAllLogManually("13800138000", &callbacks);

    bool expected = a.delivery != Delivery::CutShort && confirms(body);
    {
        std::lock_guard<std::mutex> g(answerMutex);
        if (requestsServed != 1) fail("not exactly one request reached the server");
    }
    if (batch.starts != 1 || batch.progresses != 1 || batch.finishes != 1 || batch.total != 1)
        fail("the batch was not one file, started, completed and finished once");
    if (batch.successes != (expected ? 1 : 0)) fail("confirmation differs from the answer's first field");
    if (std::filesystem::exists(path) == expected) fail("deletion differs from the confirmation");
    return 0;
}
