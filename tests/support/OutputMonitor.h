// What reaches an output device of the test's sound server, as a listener would hear it: its
// monitor recorded with parec (16 kHz mono), each piece stamped with the monotonic time it
// arrived, across restarts of the server (parec is started again while the monitor is gone). And
// the few measures a test needs to say that a sound was heard: loudness, pitch and likeness to
// what should have played.
//
//   zent::test::OutputMonitor monitor(server().server());       // "builtin_output" by default
//   ... play ...
//   bool heard = monitor.waitFor(from, 20000ms, [](const std::vector<double>& s) { ... });
//
// The recording asks for short pieces (20 ms) unless told to ask for nothing, as a plain listener
// does: then the server sends what it has in pieces of up to two seconds, so what played arrives
// late and in lumps. Either way, wait for it with a deadline, never sleep and look. The recording
// stays on the device it names: a server that moves recordings to follow the default output
// (PipeWire's does) would otherwise have it hear another device.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "ToneAnalysis.h"

namespace zent::test {

inline double monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

class OutputMonitor {
public:
    // How short the pieces are that the recording asks the server for.
    enum class Latency { Short, ServerDefault };

    explicit OutputMonitor(std::string server, std::string sink = "builtin_output",
                           Latency latency = Latency::Short)
        : server_(std::move(server)), source_(std::move(sink) + ".monitor"), latency_(latency) {
        thread_ = std::thread([this] { run(); });
    }
    ~OutputMonitor() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            if (parec_ != nullptr) parec_->signal(SIGTERM);
        }
        cv_.notify_all();
        thread_.join();
    }
    OutputMonitor(const OutputMonitor&) = delete;
    OutputMonitor& operator=(const OutputMonitor&) = delete;

    // The samples that arrived from `fromMs` (monotonic) up to `toMs`.
    std::vector<double> between(double fromMs, double toMs = 1e18) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> out;
        for (const Piece& p : pieces_) {
            if (p.at >= fromMs && p.at < toMs) out.insert(out.end(), p.samples.begin(), p.samples.end());
        }
        return out;
    }

    // Waits until `heard` holds for what arrived from `fromMs` on; false at the deadline.
    bool waitFor(double fromMs, std::chrono::milliseconds limit,
                 const std::function<bool(const std::vector<double>&)>& heard) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (heard(between(fromMs))) return true;
            // Looked at again after a while, not at every piece: the measures take some time.
            std::unique_lock<std::mutex> lock(mutex_);
            if (cv_.wait_until(
                    lock,
                    std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(300)),
                    [this] { return stop_; }) ||
                std::chrono::steady_clock::now() >= deadline)
                break;
        }
        return heard(between(fromMs));
    }

    // How many times parec was started (more than once: the server went away on the way).
    int starts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }

private:
    struct Piece {
        double at;
        std::vector<double> samples;
    };

    void run() {
        std::vector<std::string> argv = {"parec",
                                         "--server=" + server_,
                                         "--device=" + source_,
                                         "--rate=16000",
                                         "--channels=1",
                                         "--format=s16le",
                                         "--raw",
                                         "--property=node.dont-reconnect=true"};
        if (latency_ == Latency::Short) argv.push_back("--latency-msec=20");
        ChildOptions options;
        options.pipeStdout = true;
        options.stderrFile = "/dev/null";
        for (;;) {
            {
                ChildProcess parec;
                std::unique_lock<std::mutex> lock(mutex_);
                const bool started = !stop_ && parec.start(argv, options);
                if (started) {
                    parec_ = &parec;
                    ++starts_;
                }
                lock.unlock();
                if (started) drain(parec.stdoutFd());
                lock.lock();
                parec_ = nullptr;
            }  // parec ends (if it has not) and is reaped here
            std::unique_lock<std::mutex> lock(mutex_);
            // The server is away (or parec could not start): try again a little later.
            cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
            if (stop_) return;
        }
    }

    void drain(int fd) {
        std::vector<char> carry;
        char buf[8192];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, 200);
            if (r < 0 && errno != EINTR) return;
            if (r <= 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            carry.insert(carry.end(), buf, buf + n);
            Piece piece{monotonicMs(), {}};
            const size_t whole = carry.size() / 2 * 2;
            for (size_t i = 0; i < whole; i += 2) {
                int16_t v;
                std::memcpy(&v, &carry[i], 2);
                piece.samples.push_back(v);
            }
            carry.erase(carry.begin(), carry.begin() + static_cast<long>(whole));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                pieces_.push_back(std::move(piece));
            }
            cv_.notify_all();
        }
    }

    const std::string server_, source_;
    const Latency latency_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Piece> pieces_;
    ChildProcess* parec_ = nullptr;  // the running parec, while run() holds it
    int starts_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// ---- measures (16 kHz samples)

// The audible stretch of a signal: from the first to the last 20 ms window louder than `level`.
inline std::vector<double> audible(const std::vector<double>& s, double level = 1000) {
    size_t first = s.size(), last = 0;
    for (size_t at = 0; at + 320 <= s.size(); at += 320) {
        if (rms(std::vector<double>(s.begin() + static_cast<long>(at),
                                    s.begin() + static_cast<long>(at) + 320)) > level) {
            first = std::min(first, at);
            last = at + 320;
        }
    }
    return first < last ? std::vector<double>(s.begin() + static_cast<long>(first),
                                              s.begin() + static_cast<long>(last))
                        : std::vector<double>{};
}

// How much of `s` (in 20 ms windows) is louder than `level`, in samples.
inline size_t loudSamples(const std::vector<double>& s, double level = 1000) {
    size_t n = 0;
    for (size_t at = 0; at + 320 <= s.size(); at += 320) {
        if (rms(std::vector<double>(s.begin() + static_cast<long>(at),
                                    s.begin() + static_cast<long>(at) + 320)) > level)
            n += 320;
    }
    return n;
}

// `s` with one frequency taken out (a notch filter, about 200 Hz wide): a tone that sounds
// together with speech would otherwise hide it from heardShare.
inline std::vector<double> withoutTone(const std::vector<double>& s, double hz) {
    const double w = 2.0 * M_PI * hz / 16000.0, alpha = std::sin(w) / (2.0 * 2.0);
    const double a0 = 1 + alpha, b0 = 1 / a0, b1 = -2 * std::cos(w) / a0, b2 = 1 / a0,
                 a1 = -2 * std::cos(w) / a0, a2 = (1 - alpha) / a0;
    std::vector<double> out(s.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double y = b0 * s[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = s[i], y2 = y1, y1 = y;
        out[i] = y;
    }
    return out;
}

// How much of `played` is found in `recorded`: the share of its audible 50 ms pieces that appear
// there (normalised correlation above 0.8), each piece where it fits best: found coarsely from the
// 10 ms loudness envelope of the 200 ms around it, then to the sample. A loaded machine plays
// with gaps (the server plays silence when the player's thread comes late), so the pieces are
// placed one by one. Near 1 when the speech was heard cleanly at any level, lower (seen down to
// 0.25) on a machine so loaded that the server plays it with many gaps; speech that did not play
// scores 0.
inline double heardShare(const std::vector<double>& played, const std::vector<double>& recorded) {
    constexpr long kPiece = 800, kStep = 160, kContext = 3200;
    auto envelope = [](const double* s, long n) {
        std::vector<double> e;
        for (long at = 0; at + kStep <= n; at += kStep) {
            double sum = 0;
            for (long i = at; i < at + kStep; ++i) sum += s[i] * s[i];
            e.push_back(std::sqrt(sum / kStep));
        }
        return e;
    };
    // Pearson's correlation when `centre` (a loudness envelope is never negative, and without
    // taking out the means any two would look alike), else the plain normalised one.
    auto correlate = [](const double* a, const double* b, size_t n, bool centre) {
        double ma = 0, mb = 0;
        if (centre) {
            for (size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
            ma /= static_cast<double>(n);
            mb /= static_cast<double>(n);
        }
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < n; ++i) {
            const double x = a[i] - ma, y = b[i] - mb;
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
    };
    const long total = static_cast<long>(played.size()), length = static_cast<long>(recorded.size());
    if (length < kContext || total < kContext) return 0;
    const std::vector<double> re = envelope(recorded.data(), length);
    size_t pieces = 0, found = 0;
    for (long p = 0; p + kPiece <= total; p += kPiece) {
        const double* piece = played.data() + p;
        if (rms(std::vector<double>(piece, piece + kPiece)) < 500) continue;  // a pause says nothing
        ++pieces;
        // The context: 200 ms of the played sound around the piece.
        const long from = std::clamp(p - (kContext - kPiece) / 2, 0L, total - kContext);
        const std::vector<double> pe = envelope(played.data() + from, kContext);
        std::vector<std::pair<double, long>> coarse;
        for (size_t k = 0; k + pe.size() <= re.size(); ++k)
            coarse.emplace_back(correlate(pe.data(), re.data() + k, pe.size(), true),
                                static_cast<long>(k) * kStep);
        const size_t keep = std::min<size_t>(8, coarse.size());
        std::partial_sort(coarse.begin(), coarse.begin() + static_cast<long>(keep), coarse.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        double best = 0;
        for (size_t c = 0; c < keep && best <= 0.8; ++c) {
            const long centre = coarse[c].second + (p - from);
            for (long at = std::max(0L, centre - 400); at <= centre + 400 && at + kPiece <= length; ++at)
                best = std::max(best, correlate(piece, recorded.data() + at, kPiece, false));
        }
        if (best > 0.8) ++found;
    }
    return pieces == 0 ? 0 : static_cast<double>(found) / static_cast<double>(pieces);
}

}  // namespace zent::test
