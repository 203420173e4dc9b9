// Upload body building (gzip, scrambling, Content-MD5) next to zlib's gzip plus an MD5 of the
// same bytes called directly (OpenSSL's when available); and files per second uploading 100 small files to a
// loopback sink that confirms every upload.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>
#if defined(ZENT_BENCH_OPENSSL)
#include <openssl/evp.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HttpTestServer.h"
#include "Md5.h"
#include "UploadBody.h"
#include "loghaul/LogHaul.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string logLikeBytes(size_t size) {
    static const char* words[] = {"INFO ", "capture ", "device ", "42 ", "opus ", "frame ", "ok\n", "link "};
    std::string s;
    s.reserve(size);
    unsigned x = 12345;
    while (s.size() < size) {
        // Unsigned arithmetic wraps, which makes this a repeatable generator: equal sizes give
        // equal text. Bits 16 to 18 choose the word, and when bits 8 to 11 are all zero a decimal
        // number follows, which compresses less well than the words. The first step gives
        // 3554416254, which picks index 4, "opus ", and adds no number.
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) & 7];
        if (((x >> 8) & 15) == 0) s += std::to_string(x);
    }
    // The loop can overshoot by part of a word or number, so the text is cut to the exact size.
    s.resize(size);
    return s;
}

double ours(const std::string& data, std::vector<char>& out) {
    auto t0 = Clock::now();
    int n = zent::loghaul::fileUtils::generateUploadFileData(
        const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), out.data(), out.size());
    // Only the first n bytes of the buffer are the body. Copying them into a string is timed as
    // part of this side.
    std::string digest = md5(std::string(out.data(), static_cast<size_t>(n)));
    benchmark::DoNotOptimize(digest);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double reference(const std::string& data, std::vector<char>& out) {
    auto t0 = Clock::now();
    z_stream zs{};
    // A window value of 31 is 15 for a 32 KB window plus 16 for a gzip header and trailer. Setting
    // up and freeing the stream is timed on each call.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // One call is enough, because the caller's buffer is about four times the input.
    deflate(&zs, Z_FINISH);
    size_t n = zs.total_out;
    deflateEnd(&zs);
#if defined(ZENT_BENCH_OPENSSL)
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(out.data(), n, digest, &len, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
#else
    // Without OpenSSL the digest comes from the project's own MD5, so the ratio then says little
    // about MD5 speed.
    MD5 m;
    m.update(out.data(), static_cast<unsigned>(n));
    benchmark::DoNotOptimize(m.finalize().hexdigest());
#endif
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Both in one loop, alternating, so that machine load hits them alike; "ratio" is ours over the
// reference (goal: at most 1.1).
void BM_BodyVersusZlibAndMd5(benchmark::State& state) {
    std::string data = logLikeBytes(static_cast<size_t>(state.range(0)));
    // For 64 KB of input this is (65536 + 7) * 4 = 262172 bytes. Both sides share it, and it is
    // allocated outside the timed work.
    std::vector<char> out((data.size() + 7) * 4);
    double oursTotal = 0, refTotal = 0;
    for (auto _ : state) {
        oursTotal += ours(data, out);
        refTotal += reference(data, out);
    }
    // Computed from this side's own seconds, since the library's elapsed time covers both sides.
    // Ten rounds of 1 MB in 0.5 s give about 21.
    state.counters["ours_MBps"] =
        benchmark::Counter(static_cast<double>(data.size()) * state.iterations() / 1e6 / oursTotal);
    state.counters["ref_MBps"] =
        benchmark::Counter(static_cast<double>(data.size()) * state.iterations() / 1e6 / refTotal);
    state.counters["ratio"] = oursTotal / refTotal;
}
BENCHMARK(BM_BodyVersusZlibAndMd5)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_Md5Alone(benchmark::State& state) {
    std::string data = logLikeBytes(1 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(md5(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Md5Alone)->Unit(benchmark::kMillisecond);

void BM_Upload100SmallFiles(benchmark::State& state) {
    zent::httptest::HttpTestServer sink([](const zent::httptest::HttpTestRequest&) {
        zent::httptest::HttpTestReply reply;
        reply.body = "202612170000000,ok";
        return reply;
    });
    // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/loghaul_bench_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string logs = dir + "/logs/", crashes = dir + "/crashes/";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(crashes);
    // The settings go in before initLogHaul, and the server address needs the port of the sink
    // started above. The configuration path points into the new directory, where nothing here
    // creates such a file.
    setenv("LOGHAUL_CONFIG", (dir + "/none.conf").c_str(), 1);
    setenv("LOGHAUL_SERVER", ("http://127.0.0.1:" + std::to_string(sink.port())).c_str(), 1);
    setenv("LOGHAUL_ACCESS_KEY_SECRET", "0123456789abcdef0123456789abcdef", 1);
    setenv("LOGHAUL_SCRAMBLE_KEY", "00112233445566778899aabbccddeeff", 1);
    initLogHaul(logs, crashes);
    std::string content = logLikeBytes(2000);
    int confirmed = 0;
    UploadCallBack callbacks;
    callbacks.onFinish = [&](int s, int) { confirmed = s; };
    for (auto _ : state) {
        state.PauseTiming();
        // Each temporary stream closes at the end of its statement, so the file is fully written
        // before the upload starts. Rewriting all 100 names gives each round the same input.
        for (int i = 0; i < 100; ++i) std::ofstream(logs + "app.log.INFO." + std::to_string(i)) << content;
        state.ResumeTiming();
        uploadAllLogManually("13800138000", &callbacks);
        if (confirmed != 100) state.SkipWithError("not every upload was confirmed");
    }
    // The library divides a rate counter by the elapsed time: 5 rounds in 2 s show as 250 files
    // per second.
    state.counters["files_per_s"] =
        benchmark::Counter(100.0 * state.iterations(), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Upload100SmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
