// A client of the test's sound server that connects once and stays connected, for a test that
// changes defaults as a user's sound settings do while the code under test listens.
//
// pactl connects anew for every command. PipeWire's pulse server now and then reports a default set
// by a client that has only just connected to none of the connections already open, a fault of that
// server which no listener can make up for: a test that waits for such a change to be heard would
// fail with it. This client sets a default only once it has been connected for a second.
//
//   zent::test::PulseClient mixer;  // connects to PULSE_SERVER now
//   ASSERT_TRUE(mixer.connected()) << mixer.error();
//   ...
//   ASSERT_TRUE(mixer.setDefaultSink("headphones")) << mixer.error();
//
// It serves one server's life: after a restart of the server, make a new one. No thread of its own:
// it talks to the server only inside its calls. Link libpulse. It can also play (silence) on a sink
// as an application does, for a test of where the server moves such a stream.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace zent::test {

class PulseClient {
public:
    explicit PulseClient(std::chrono::milliseconds timeout = std::chrono::seconds(30)) : timeout_(timeout) {
        loop_ = pa_mainloop_new();
        if (!loop_) {
            error_ = "no main loop";
            return;
        }
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "zentrok test mixer");
        // A null server: PULSE_SERVER, the test's server.
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error_ = context_ ? pa_strerror(pa_context_errno(context_)) : "no context";
            return;
        }
        if (!runUntil([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, "connecting"))
            return;
        connected_ = true;
        since_ = std::chrono::steady_clock::now();
    }
    ~PulseClient() {
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    bool connected() const { return connected_; }
    // Why the last call failed.
    const std::string& error() const { return error_; }

    // Each returns once the server has acknowledged the change.
    bool setDefaultSink(const std::string& name) {
        return acknowledged(
            [&](pa_context_success_cb_t cb, void* u) {
                return pa_context_set_default_sink(context_, name.c_str(), cb, u);
            },
            "setting the default sink " + name);
    }
    bool setDefaultSource(const std::string& name) {
        return acknowledged(
            [&](pa_context_success_cb_t cb, void* u) {
                return pa_context_set_default_source(context_, name.c_str(), cb, u);
            },
            "setting the default source " + name);
    }

    // Starts playing on `sink` as an application does (with no say over where the server moves it
    // later), seconds of silence queued: the stream's server index, or PA_INVALID_INDEX (see
    // error()). One stream per client; it plays until the client goes.
    uint32_t play(const std::string& sink) {
        if (!connected_ || stream_) {
            error_ = "playing on " + sink + ": " +
                     (stream_ ? "already playing" : "not connected (" + error_ + ")");
            return PA_INVALID_INDEX;
        }
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
        stream_ = pa_stream_new(context_, "zentrok test player", &spec, nullptr);
        if (!stream_ || pa_stream_connect_playback(stream_, sink.c_str(), nullptr, pa_stream_flags_t(0),
                                                   nullptr, nullptr) < 0) {
            error_ = "playing on " + sink + ": " + pa_strerror(pa_context_errno(context_));
            return PA_INVALID_INDEX;
        }
        if (!runUntil([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; },
                      "playing on " + sink))
            return PA_INVALID_INDEX;
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            error_ = "playing on " + sink + ": " + pa_strerror(pa_context_errno(context_));
            return PA_INVALID_INDEX;
        }
        const std::string silence(size_t(spec.rate) * 2 * 5, '\0');
        pa_stream_write(stream_, silence.data(), silence.size(), nullptr, 0, PA_SEEK_RELATIVE);
        return pa_stream_get_index(stream_);
    }

private:
    // Runs the loop until done() holds, the connection fails or the time is up.
    bool runUntil(const std::function<bool()>& done, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        while (!done()) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                error_ = what + ": " + pa_strerror(pa_context_errno(context_));
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                error_ = what + ": no answer within " + std::to_string(timeout_.count()) + " ms";
                return false;
            }
            // At most a tenth of a second per turn, so that the deadline is looked at.
            if (pa_mainloop_prepare(loop_, 100000) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0) {
                error_ = what + ": the main loop failed";
                return false;
            }
        }
        return true;
    }

    struct Answer {
        bool done = false;
        int success = 0;
    };
    bool acknowledged(const std::function<pa_operation*(pa_context_success_cb_t, void*)>& start,
                      const std::string& what) {
        if (!connected_) {
            error_ = what + ": not connected (" + error_ + ")";
            return false;
        }
        std::this_thread::sleep_until(since_ + std::chrono::seconds(1));
        Answer answer;
        pa_operation* op = start(
            [](pa_context*, int success, void* u) {
                auto* a = static_cast<Answer*>(u);
                a->success = success;
                a->done = true;
            },
            &answer);
        if (!op) {
            error_ = what + ": " + pa_strerror(pa_context_errno(context_));
            return false;
        }
        const bool answered = runUntil([&] { return answer.done; }, what);
        // No answer may arrive later for an Answer that is gone.
        if (!answered) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (answered && !answer.success) error_ = what + ": refused by the server";
        return answered && answer.success;
    }

    std::chrono::milliseconds timeout_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool connected_ = false;
    std::chrono::steady_clock::time_point since_;
    std::string error_;
};

}  // namespace zent::test
