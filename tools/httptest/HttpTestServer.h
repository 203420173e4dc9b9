// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for tests and benchmarks of HTTP
// clients. It records every request byte for byte and answers as a handler decides: at once, held
// until the test releases it, or dripped slowly. One thread per connection; every connection is
// closed after its answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zent::httptest {

// Filled in by readRequest() on a connection's thread and stored before the handler sees it, so
// requests() gives the same fields the handler was passed.
struct HttpTestRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    // The request line is not among these; entry i here is the line that headers[i] was split
    // from.
    std::vector<std::string> headerLines;                      // raw lines without CRLF
    // Holds exactly as many bytes as Content-Length announced, and is empty when that header is
    // absent.
    std::string body;
    std::string raw;  // the whole request as received

    // First value of a header, names compared without regard to case; empty when absent.
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            // The sizes are compared first because std::equal reads as many characters from name
            // as key has.
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    // The cast matters: std::tolower is undefined for negative values, which a
                    // plain char above 0x7F can give.
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                return value;
            }
        }
        // An absent header and one sent with an empty value look the same here; hasHeader() tells
        // them apart.
        return {};
    }
    bool hasHeader(const std::string& name) const {
        return std::any_of(headers.begin(), headers.end(),
                           [&](const auto& entry) { return strcaseEqual(entry.first, name); });
    }
    static bool strcaseEqual(const std::string& a, const std::string& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    }
};

// Left as it is, this is a 200 with an empty body, which is also what a server without a handler
// answers.
struct HttpTestReply {
    int status = 200;
    std::string reason = "OK";
    // A Content-Length given here is sent unchanged and replaces the computed one, so a test can
    // announce a length that differs from the body.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Wait for release() (or the server's stop) before answering.
    bool hold = false;
    // Send the body in pieces of dripBytes with dripIntervalMs between them (0: all at once).
    size_t dripBytes = 0;
    // Has an effect only when dripBytes is not 0.
    int dripIntervalMs = 0;
};

// One thread accepts, and each connection gets a worker running serve(): read the request, record
// it, ask the handler, wait if held, answer, drain, close. The test's own thread meets the workers
// through mMutex and mCond. Handlers run on worker threads without the lock, so two may run at
// once and state they share needs its own protection; they may call release() or requests(), but
// not stop(), which would make the worker join itself.
class HttpTestServer {
public:
    using Handler = std::function<HttpTestReply(const HttpTestRequest&)>;

    explicit HttpTestServer(Handler handler = {}) : mHandler(std::move(handler)) {
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (mListen < 0) throw std::runtime_error("socket failed");
        int one = 1;
        ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        // The destructor does not run when a constructor throws, so a failure here has to close
        // the socket itself.
        if (::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(mListen, 64) != 0) {
            ::close(mListen);
            throw std::runtime_error("bind/listen on 127.0.0.1 failed");
        }
        // Port 0 let the kernel choose; only now can the real number be asked for.
        socklen_t len = sizeof addr;
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
        mPort = ntohs(addr.sin_port);
        // Started last, when the socket listens and the members the thread uses are initialised.
        mAcceptThread = std::thread([this] { acceptLoop(); });
    }

    ~HttpTestServer() { stop(); }
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return mPort; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(mPort) + path;
    }

    // Each worker copies the handler when it records its request, so a change affects only
    // requests recorded afterwards.
    void setHandler(Handler handler) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHandler = std::move(handler);
    }

    // Lets every held answer (and every later one) go out.
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mCond.notify_all();
    }

    // Returns a copy, since workers may append while the caller is still reading.
    std::vector<HttpTestRequest> requests() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }

    // Waits until at least count requests have arrived.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // Requests are recorded before the handler runs, so true does not mean they have been
        // answered. False means the timeout passed first.
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, timeout, [&] { return mRequests.size() >= count; });
    }

    // Waits until every accepted connection has been answered and closed.
    bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // Connections are counted from accept, so this can be true before a client's connection
        // has been taken; wait for the request first. The count drops only after the drain in
        // serve(), which can last about two seconds if the client keeps its side open.
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, timeout, [&] { return mOpenConnections == 0; });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Makes a repeated call harmless, such as the destructor's after an explicit stop().
            if (mStopping) return;
            mStopping = true;
            mCond.notify_all();
        }
        ::shutdown(mListen, SHUT_RDWR);
        // The accept thread must end before the workers are collected, otherwise it could still
        // add one that nobody joins.
        if (mAcceptThread.joinable()) mAcceptThread.join();
        std::list<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            workers.swap(mWorkers);
        }
        // Joined without the lock, because each worker needs mMutex to finish.
        for (auto& worker : workers) worker.join();
        ::close(mListen);
    }

private:
    void acceptLoop() {
        for (;;) {
            pollfd pfd{mListen, POLLIN, 0};
            // The 50 ms limit bounds how long a stop can go unnoticed.
            int ready = ::poll(&pfd, 1, 50);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mStopping) return;
            }
            if (ready <= 0) continue;
            int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Turns off Nagle's algorithm so that small dripped pieces go out as they are written
            // instead of being merged.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Has to come before the lock below, as it takes the same non-recursive mutex.
            reapFinished();
            std::lock_guard<std::mutex> lock(mMutex);
            ++mOpenConnections;
            // The lock is still held here, so even a very short connection cannot report itself
            // finished before its thread is in mWorkers.
            mWorkers.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Joins the connection threads that have ended, so a long run does not pile them up.
    void reapFinished() {
        std::list<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (auto id : mFinished) {
                auto it = std::find_if(mWorkers.begin(), mWorkers.end(),
                                       [&](const std::thread& t) { return t.get_id() == id; });
                // Splicing moves the list node, so the thread object itself is neither copied nor
                // moved.
                if (it != mWorkers.end()) done.splice(done.end(), mWorkers, it);
            }
            mFinished.clear();
        }
        for (auto& t : done) t.join();
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStopping;
    }

    // Reads with a short poll so a stop is noticed; false on end of stream, error, stop or when
    // the deadline passes.
    bool readSome(
        int fd, std::string& into,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
        for (;;) {
            pollfd pfd{fd, POLLIN, 0};
            int ready = ::poll(&pfd, 1, 50);
            // Checked before reading, so bytes that arrive together with a stop are left unread.
            // The default deadline is never reached.
            if (stopping() || std::chrono::steady_clock::now() > deadline) return false;
            // Covers both a quiet interval and an interrupted poll; either way the loop tries
            // again.
            if (ready <= 0) continue;
            char buf[16384];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            into.append(buf, static_cast<size_t>(n));
            return true;
        }
    }

    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone into a false result instead of a SIGPIPE that would end the process.
    static bool sendAll(int fd, const char* data, size_t length) {
        while (length > 0) {
            ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    void serve(int fd) {
        HttpTestRequest request;
        bool complete = readRequest(fd, request);
        if (complete) {
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mRequests.push_back(request);
                // Copied so the handler can run outside the lock; otherwise a slow one would block
                // the whole server.
                handler = mHandler;
                mCond.notify_all();
            }
            HttpTestReply reply = handler ? handler(request) : HttpTestReply{};
            if (reply.hold) {
                std::unique_lock<std::mutex> lock(mMutex);
                mCond.wait(lock, [&] { return mReleased || mStopping; });
            }
            // A hold also ends on stop, and then the connection closes without an answer.
            if (!stopping()) answer(fd, reply);
        }
        ::shutdown(fd, SHUT_WR);
        // Drain what the client still sends so the close does not reset the connection early.
        std::string rest;
        // Draining ends at the client's close, after 2 seconds, once 65536 bytes are collected, or
        // on stop, whichever comes first.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (rest.size() < 65536 && readSome(fd, rest, deadline)) {
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(mMutex);
        --mOpenConnections;
        // A thread cannot join itself, so it leaves its id for reapFinished().
        mFinished.push_back(std::this_thread::get_id());
        mCond.notify_all();
    }

    bool readRequest(int fd, HttpTestRequest& request) {
        std::string data;
        size_t headerEnd;
        // One read may bring part of the head or run on into the body, so data keeps everything
        // and is searched again after each read.
        while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (!readSome(fd, data)) return false;
        }
        std::string head = data.substr(0, headerEnd);
        size_t lineStart = 0;
        bool first = true;
        while (lineStart <= head.size()) {
            size_t lineEnd = head.find("\r\n", lineStart);
            if (lineEnd == std::string::npos) lineEnd = head.size();
            std::string line = head.substr(lineStart, lineEnd - lineStart);
            if (first) {
                size_t sp1 = line.find(' ');
                // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the target is the 2 characters
                // from position 4, "/a".
                size_t sp2 = line.find(' ', sp1 + 1);
                request.method = line.substr(0, sp1);
                request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
                first = false;
            } else {
                request.headerLines.push_back(line);
                size_t colon = line.find(':');
                // A line without a colon becomes a name with an empty value. Only leading spaces
                // are removed from a value; trailing ones stay.
                std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                request.headers.emplace_back(line.substr(0, colon), value);
            }
            lineStart = lineEnd + 2;
        }
        size_t bodyLength = 0;
        std::string lengthText = request.header("Content-Length");
        if (!lengthText.empty()) bodyLength = std::stoul(lengthText);
        // Such a client may hold its body back until it sees this interim answer, so it must go
        // out before the body is awaited.
        if (request.header("Expect") == "100-continue") {
            const char* cont = "HTTP/1.1 100 Continue\r\n\r\n";
            sendAll(fd, cont, std::char_traits<char>::length(cont));
        }
        // The 4 is the blank line's CRLF CRLF. With headerEnd 40 and a length of 5, reading goes
        // on until 49 bytes are there and the body starts at 44. Anything beyond is left out of
        // body and raw.
        while (data.size() < headerEnd + 4 + bodyLength) {
            if (!readSome(fd, data)) return false;
        }
        request.body = data.substr(headerEnd + 4, bodyLength);
        request.raw = data.substr(0, headerEnd + 4 + bodyLength);
        return true;
    }

    void answer(int fd, const HttpTestReply& reply) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        bool hasLength = false;
        for (const auto& [name, value] : reply.headers) {
            head += name + ": " + value + "\r\n";
            if (HttpTestRequest::strcaseEqual(name, "Content-Length")) hasLength = true;
        }
        if (!hasLength) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (reply.dripBytes == 0) {
            head += reply.body;
            sendAll(fd, head.data(), head.size());
            return;
        }
        if (!sendAll(fd, head.data(), head.size())) return;
        for (size_t offset = 0; offset < reply.body.size(); offset += reply.dripBytes) {
            // The last piece may be shorter: 10 bytes with dripBytes 4 go out as 4, 4 and 2.
            size_t n = std::min(reply.dripBytes, reply.body.size() - offset);
            if (!sendAll(fd, reply.body.data() + offset, n)) return;
            std::unique_lock<std::mutex> lock(mMutex);
            // Waits on the condition instead of sleeping so that stop() cuts the drip short; other
            // notifications do not shorten the interval.
            if (mCond.wait_for(lock, std::chrono::milliseconds(reply.dripIntervalMs),
                               [&] { return mStopping; })) {
                return;
            }
        }
    }

    Handler mHandler;
    int mListen = -1;
    int mPort = 0;
    std::thread mAcceptThread;
    // Guards mHandler and the members from mWorkers down. mPort is set before any thread starts
    // and is read without it.
    std::mutex mMutex;
    // Shared by all waits, each with its own predicate, which is why every change uses notify_all.
    std::condition_variable mCond;
    std::list<std::thread> mWorkers;
    std::vector<std::thread::id> mFinished;
    std::vector<HttpTestRequest> mRequests;
    int mOpenConnections = 0;
    // Never set back, so a hold requested after release() does not wait.
    bool mReleased = false;
    bool mStopping = false;
};

// A port on 127.0.0.1 where nothing listens (bound once to learn a free number, then closed).
inline int closedLoopbackPort() {
    // The socket is bound but never listens. Nothing reserves the number after the close, so use
    // it soon.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace zent::httptest
