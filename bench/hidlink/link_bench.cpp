// Device link benchmarks: parser + CRC throughput on a mixed stream, and the latency from
// hid_pipe_writeBin to the transport's write against the fake HID backend.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "fake_hid.h"
#include "link_internal.h"
#include "test_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Heartbeats, 256-byte uplink frames, 1-4 KB JSON texts and some 64 KB frames.
const Bytes& mixedStream() {
    // Built on the first call and shared by both stream benchmarks. The fixed seed gives them the
    // same bytes on each run.
    static const Bytes stream = [] {
        std::mt19937 rng(42);
        Bytes s;
        auto add = [&](uint8_t type, const Bytes& p) {
            Bytes f = hidlink::testing::deviceFrame(type, p);
            s.insert(s.end(), f.begin(), f.end());
        };
        for (int i = 0; i < 2000; ++i) {
            // Of 100 equally likely picks, 20 give type 101, 60 type 1, 19 type 2 and one type 4.
            // Over 2000 frames that is about 20 of the largest, yet these carry roughly half of
            // the stream's bytes.
            int pick = static_cast<int>(rng() % 100);
            if (pick < 20) {
                add(101, Bytes(14, '1'));
            } else if (pick < 80) {
                add(1, Bytes(211, static_cast<uint8_t>(i)));
            } else if (pick < 99) {
                add(2, Bytes(1024 + rng() % 3072, '{'));
            } else {
                add(4, Bytes(65462, static_cast<uint8_t>(i)));
            }
        }
        return s;
    }();
    return stream;
}

std::atomic<size_t> gDelivered{0};
// Does little more than one atomic add, so that the measured time is mostly the parser's.
int countMessage(protocol_message_t m) {
    gDelivered += m.length;
    return 0;
}

void BM_ParserMixedStream(benchmark::State& state) {
    const Bytes& s = mixedStream();
    size_t chunk = static_cast<size_t>(state.range(0));
    auto service = std::make_unique<protocal_service>();
    service->businessProcCb.store(countMessage);
    for (auto _ : state) {
        // Runs before each pass so that a pass does not start from what the previous one left in
        // the service. Its cost is part of the timed loop.
        clean_protocol_data(service.get());
        // The last chunk is cut to what is left: with a chunk of 512 and 1000 bytes to go, the
        // parser gets 512 and then 488.
        for (size_t pos = 0; pos < s.size(); pos += chunk)
            hidlink::parseFeed(service.get(), s.data() + pos,
                               static_cast<int>(std::min(chunk, s.size() - pos)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ParserMixedStream)->Arg(1)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

// The baseline: copying the same bytes in the same chunks.
void BM_MemcpyMixedStream(benchmark::State& state) {
    const Bytes& s = mixedStream();
    size_t chunk = static_cast<size_t>(state.range(0));
    Bytes dst(65536);
    for (auto _ : state) {
        for (size_t pos = 0; pos < s.size(); pos += chunk) {
            size_t n = std::min(chunk, s.size() - pos);
            // The offset stays below 32768, so a chunk of up to 32768 bytes fits in the 65536-byte
            // buffer. A larger argument needs a larger buffer.
            memcpy(dst.data() + (pos % 32768), s.data() + pos, n);
        }
        // These two keep the compiler from dropping copies whose result is not read.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_MemcpyMixedStream)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_Crc8(benchmark::State& state) {
    Bytes b(65472, 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(crc8_atm(b.data(), static_cast<int>(b.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_Crc8);

// From hid_pipe_writeBin to the fake's write, through the queue and the send thread.
std::atomic<int64_t> gWrittenAt{0};
// A steady clock cannot jump back, and both ends of the measurement use it, so their difference
// holds across threads.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BM_WriteBinToTransport(benchmark::State& state) {
    using hidlink::testing::FakeHid;
    FakeHid::install();
    FakeHid& fake = FakeHid::instance();
    fake.setPresent(true);
    fake.setOpenable(true);
    fake.setOnWrite([] { gWrittenAt = nowNs(); });
    hidlink::pipeState().isHidPipeWannaOpen = true;
    hidlink::daemonCycle();  // connects: the send and receive threads run
    Bytes block(211, 0x11);
    std::vector<double> latenciesUs;
    for (auto _ : state) {
        // Zero means "not written yet". The reset has to come before the send: done afterwards it
        // could wipe the new stamp, and the wait below would miss it.
        gWrittenAt = 0;
        int64_t start = nowNs();
        hid_pipe_writeBin(reinterpret_cast<const char*>(block.data()), 211);
        while (gWrittenAt.load() == 0) std::this_thread::yield();
        // The end time is the one stamped inside the write hook, so any delay in this thread
        // noticing it is not counted.
        latenciesUs.push_back(static_cast<double>(gWrittenAt.load() - start) / 1000.0);
    }
    std::sort(latenciesUs.begin(), latenciesUs.end());
    if (!latenciesUs.empty()) {
        // With the 300 samples set below, these are indexes 150 and 297 of the sorted list.
        state.counters["p50_us"] = latenciesUs[latenciesUs.size() / 2];
        state.counters["p99_us"] = latenciesUs[latenciesUs.size() * 99 / 100];
    }
    // The fake is uninstalled last, so that it is still in place while the daemon shuts down.
    hidlink::pipeState().isHidPipeWannaOpen = false;
    hidlink::daemonExit();
    FakeHid::uninstall();
}
BENCHMARK(BM_WriteBinToTransport)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
