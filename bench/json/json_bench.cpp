// Parse, print and delete throughput (MB/s of JSON text) of the JSON tree, side by side with
// nlohmann-json and RapidJSON, on device-message-sized texts with Chinese text and on documents of
// 1 to 10 MB, plus the scaling runs (1, 2, 4, 8 MB) and the document's counting array operations.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CJsonObject.h"
#include "cJSON.h"

namespace {

const char* kChinese[] = {"你好", "世界", "翻译", "设备", "语音",     "识别",     "结果", "会议",
                          "今天", "天气", "我们", "开始", "同声传译", "谢谢大家", "非常", "重要"};
const char* kEnglish[] = {"hello", "world", "translation", "device", "speech", "result", "meeting", "today"};

// One device message of about `target` bytes: a recognition result with its translation.
std::string deviceMessage(std::mt19937& rng, size_t target) {
    std::string src, dst;
    auto pick = [&](size_t n) { return rng() % n; };
    std::string msg;
    do {
        src += kChinese[pick(16)];
        if (pick(4) == 0) src += "，";
        dst += std::string(dst.empty() ? "" : " ") + kEnglish[pick(8)];
        msg =
            R"({"tag":"onTransSentence","data":{"sessionId":"3f2a9c1e-77b0-4d6e-9a51-0c2d8e6b1f40","seq":)" +
            std::to_string(pick(100000)) + R"(,"final":true,"confidence":0.93,"timestamp":1765958400123,)" +
            R"("srcLang":"zh-CN","dstLang":"en-US","src":")" + src + R"(","dst":")" + dst + R"(","words":[)" +
            std::to_string(pick(50)) + "," + std::to_string(pick(50)) + R"(],"extra":null}})";
    } while (msg.size() < target);
    return msg;
}

// A document of about `bytes` bytes: an array of device messages of mixed sizes.
std::string largeDocument(size_t bytes) {
    std::mt19937 rng(7);
    std::string doc = "[";
    while (doc.size() < bytes) {
        if (doc.size() > 1) doc += ",";
        doc += deviceMessage(rng, 200 + rng() % 3800);
    }
    return doc + "]";
}

// ---- corpora beside the device messages, each about `bytes` long ----

std::string shortest(double d, std::chars_format format = std::chars_format::general) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, format);
    return std::string(buf, res.ptr);
}

// Integers, short decimals, full doubles and exponent forms, mixed.
std::string numbersCorpus(size_t bytes) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::string text = "[";
    while (text.size() < bytes) {
        if (text.size() > 1) text += ',';
        switch (rng() % 4) {
            case 0:
                text += std::to_string(static_cast<int64_t>(rng() % 2000001) - 1000000);
                break;
            case 1:
                text += shortest(static_cast<double>(rng() % 100000) / 100.0, std::chars_format::fixed);
                break;
            case 2:
                text += shortest(unit(rng) * 1e6);
                break;
            default:
                text += shortest(unit(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20),
                                 std::chars_format::scientific);
                break;
        }
    }
    return text + "]";
}

// A polygon's rings of longitude/latitude pairs written with 17 digits, like canada.json.
std::string coordinatesCorpus(size_t bytes) {
    std::mt19937_64 rng(12);
    std::uniform_int_distribution<int> micro(-500000, 500000);
    std::string text =
        R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"Canada"},)"
        R"("geometry":{"type":"Polygon","coordinates":[)";
    double x = -65.613617, y = 43.420273;
    char buf[64];
    bool firstRing = true;
    while (text.size() < bytes) {
        text += firstRing ? "[" : ",[";
        firstRing = false;
        for (int i = 0; i < 200 && text.size() < bytes; ++i) {
            x += micro(rng) / 1e6;
            y += micro(rng) / 1e6;
            snprintf(buf, sizeof buf, "%s[%.17g,%.17g]", i ? "," : "", x, y);
            text += buf;
        }
        text += "]";
    }
    return text + "]}}]}";
}

// Records with a few members of every kind.
std::string smallObjectsCorpus(size_t bytes) {
    std::mt19937_64 rng(13);
    const char* tags[] = {"red", "green", "blue", "new", "sale", "zh", "en"};
    std::string text = "[";
    while (text.size() < bytes) {
        if (text.size() > 1) text += ',';
        uint64_t id = rng() % 1000000;
        text += R"({"id":)" + std::to_string(id) + R"(,"name":"item_)" + std::to_string(id % 997) +
                R"(","active":)" + (rng() % 2 ? "true" : "false") + R"(,"score":)" +
                shortest(static_cast<double>(rng() % 10000) / 100.0, std::chars_format::fixed) +
                R"(,"tags":[")" + tags[rng() % 7] + R"(",")" + tags[rng() % 7] + R"("],"parent":null})";
    }
    return text + "]";
}

// Strings full of escapes: quotes, backslashes, control characters and \u escapes (pairs too).
std::string escapedStringsCorpus(size_t bytes) {
    std::mt19937_64 rng(14);
    const char* pieces[] = {R"(\n)",       R"(\")",     R"(\\)",           R"(\t)",
                            R"(\/)",       R"(\u00e9)", R"(\u4e2d\u6587)", R"(\ud83d\ude00)",
                            "plain text ", "abc",       R"(\r\n)",         R"(\b\f)"};
    std::string text = "[";
    while (text.size() < bytes) {
        if (text.size() > 1) text += ',';
        text += '"';
        for (int n = 2 + static_cast<int>(rng() % 12); n > 0; --n) text += pieces[rng() % 12];
        text += '"';
    }
    return text + "]";
}

// Texts are made when first asked for: the large ones take a moment.
const std::string& input(const std::string& name) {
    static std::map<std::string, std::string> texts;
    auto found = texts.find(name);
    if (found != texts.end()) return found->second;
    std::mt19937 rng(1);
    std::string text;
    auto size = [&](const std::string& suffix) -> size_t {
        if (suffix == "200B") return 200;
        if (suffix == "1KB") return 1024;
        if (suffix == "4KB") return 4096;
        return static_cast<size_t>(std::stoi(suffix)) << 20;  // "<n>MB"
    };
    std::string kind = name.substr(0, name.find('_'));
    std::string suffix = name.substr(name.find('_') + 1);
    if (kind == "msg") {
        // The same messages as always: each size from a generator seeded alike.
        if (suffix != "200B") deviceMessage(rng, 200);
        if (suffix == "4KB") deviceMessage(rng, 1024);
        text = deviceMessage(rng, size(suffix));
    } else if (kind == "doc") {
        text = largeDocument(size(suffix));
    } else if (kind == "numbers") {
        text = numbersCorpus(size(suffix));
    } else if (kind == "coordinates") {
        text = coordinatesCorpus(size(suffix));
    } else if (kind == "objects") {
        text = smallObjectsCorpus(size(suffix));
    } else if (kind == "escapes") {
        text = escapedStringsCorpus(size(suffix));
    } else {
        abort();
    }
    return texts.emplace(name, std::move(text)).first->second;
}

void setBytes(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["text_bytes"] = static_cast<double>(bytes);  // for MB/s from the best time
}

// ---- parse ----

void parseTree(benchmark::State& state, const std::string& name) {
    const std::string& text = input(name);
    for (auto _ : state) {
        cJSON* tree = cJSON_Parse(text.c_str());
        benchmark::DoNotOptimize(tree);
        cJSON_Delete(tree);
    }
    setBytes(state, text.size());
}

void parseDocument(benchmark::State& state, const std::string& name) {
    const std::string& text = input(name);
    for (auto _ : state) {
        neb::CJsonObject doc(text);
        benchmark::DoNotOptimize(doc.IsEmpty());
    }
    setBytes(state, text.size());
}

void parseNlohmann(benchmark::State& state, const std::string& name) {
    const std::string& text = input(name);
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    setBytes(state, text.size());
}

// The peer as the comparison runs it: correctly rounded numbers, default allocator.
void parseRapidFullPrecision(benchmark::State& state, const std::string& name) {
    const std::string& text = input(name);
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str(), text.size());
        if (d.HasParseError()) abort();
        benchmark::DoNotOptimize(d.IsArray());
    }
    setBytes(state, text.size());
}

void parseRapid(benchmark::State& state, const std::string& name) {
    const std::string& text = input(name);
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(text.c_str(), text.size());
        benchmark::DoNotOptimize(d.HasParseError());
    }
    setBytes(state, text.size());
}

// ---- print (bytes counted are those of the printed text) ----

void printTree(benchmark::State& state, const std::string& name, bool formatted) {
    cJSON* tree = cJSON_Parse(input(name).c_str());
    size_t bytes = 0;
    for (auto _ : state) {
        char* text = formatted ? cJSON_Print(tree) : cJSON_PrintUnformatted(tree);
        bytes = strlen(text);
        free(text);
    }
    setBytes(state, bytes);
    cJSON_Delete(tree);
}

void printNlohmann(benchmark::State& state, const std::string& name, bool formatted) {
    auto j = nlohmann::json::parse(input(name));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = formatted ? j.dump(1, '\t') : j.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    setBytes(state, bytes);
}

void printRapid(benchmark::State& state, const std::string& name, bool formatted) {
    rapidjson::Document d;
    d.Parse(input(name).c_str());
    size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        if (formatted) {
            rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
            writer.SetIndent('\t', 1);
            d.Accept(writer);
        } else {
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            d.Accept(writer);
        }
        bytes = buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    setBytes(state, bytes);
}

// ---- delete: trees are built untimed, in batches of about 4 MB of text ----

size_t batchFor(const std::string& text) { return std::max<size_t>(1, (4u << 20) / text.size()); }

void deleteTree(benchmark::State& state, const std::string& name) {
    const std::string& text = input(name);
    std::vector<cJSON*> trees(batchFor(text));
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& t : trees) t = cJSON_Parse(text.c_str());
        state.ResumeTiming();
        for (auto& t : trees) cJSON_Delete(t);
    }
    setBytes(state, text.size() * trees.size());
}

void deleteNlohmann(benchmark::State& state, const std::string& name) {
    const std::string& text = input(name);
    std::vector<nlohmann::json> trees(batchFor(text));
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& t : trees) t = nlohmann::json::parse(text);
        state.ResumeTiming();
        for (auto& t : trees) t = nullptr;
    }
    setBytes(state, text.size() * trees.size());
}

void deleteRapid(benchmark::State& state, const std::string& name) {
    const std::string& text = input(name);
    std::vector<rapidjson::Document*> trees(batchFor(text));
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& t : trees) {
            t = new rapidjson::Document;
            t->Parse(text.c_str(), text.size());
        }
        state.ResumeTiming();
        for (auto& t : trees) delete t;
    }
    setBytes(state, text.size() * trees.size());
}

// ---- the document's array building and indexed reads (they count elements) ----

void documentAppend(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        neb::CJsonObject doc;
        for (int i = 0; i < n; ++i) doc.Add(i);
        benchmark::DoNotOptimize(doc.GetArraySize());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void documentIndexedRead(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    neb::CJsonObject doc;
    for (int i = 0; i < n; ++i) doc.Add(i);
    for (auto _ : state) {
        long sum = 0;
        for (int i = 0; i < n; ++i) {
            int v = 0;
            doc.Get(i, v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Edits made through cached sub-documents: `n` elements of one array are each held as a
// sub-document, then every one of them replaces a member. The cost of one Replace must not grow
// with the number of sub-documents the parent holds.
std::string objectArray(int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) text += (i ? ",{\"k\":" : "{\"k\":") + std::to_string(i) + "}";
    return text + "]";
}

// The sub-documents are held by pointer, so that only Replace is timed (not the cache lookup).
void documentCachedReplace(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    neb::CJsonObject doc(objectArray(n));
    std::vector<neb::CJsonObject*> subs;
    for (int i = 0; i < n; ++i) subs.push_back(&doc[static_cast<unsigned>(i)]);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(subs[i]->Replace("k", static_cast<int>(i)));
        if (++i == subs.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The same through keys: an object of `n` members, each held as a sub-document under its own
// key and under a second spelling, so that every edit has a sharer to find.
void documentCachedReplaceByKey(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":{\"k\":0}";
    neb::CJsonObject doc(text + "}");
    std::vector<neb::CJsonObject*> subs;
    for (int i = 0; i < n; ++i) {
        subs.push_back(&doc["m" + std::to_string(i)]);
        doc["M" + std::to_string(i)];
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(subs[i]->Replace("k", static_cast<int>(i)));
        if (++i == subs.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Every element edited once through its sub-document, timed as a whole.
void documentCachedEditAll(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string text = objectArray(n);
    for (auto _ : state) {
        state.PauseTiming();
        neb::CJsonObject doc(text);
        for (int i = 0; i < n; ++i) doc[static_cast<unsigned>(i)];
        state.ResumeTiming();
        for (int i = 0; i < n; ++i) doc[static_cast<unsigned>(i)].Replace("k", i + 1);
        state.PauseTiming();
        benchmark::DoNotOptimize(doc.ToString());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void registerAll() {
    const std::vector<std::string> names = {"msg_200B", "msg_1KB", "msg_4KB", "doc_1MB",
                                            "doc_2MB",  "doc_4MB", "doc_8MB", "doc_10MB"};
    // Every kind at device sizes and large, against the peer with correctly rounded numbers.
    for (const char* kind : {"msg", "numbers", "coordinates", "objects", "escapes"}) {
        for (const char* size : {"1KB", "4KB", "10MB"}) {
            std::string n =
                std::string(kind == std::string("msg") && size == std::string("10MB") ? "doc" : kind) + "_" +
                size;
            // On a shared machine the best of several repetitions is the steadiest figure:
            // --benchmark_repetitions=N --benchmark_enable_random_interleaving=true, then
            // text_bytes over the cpu_time of the "_min" rows (bench/json/table.py prints them).
            auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
            benchmark::RegisterBenchmark(("corpus/cJSON/" + n).c_str(), parseTree, n)
                ->ComputeStatistics("min", best);
            benchmark::RegisterBenchmark(("corpus/rapidjson_fp/" + n).c_str(), parseRapidFullPrecision, n)
                ->ComputeStatistics("min", best);
        }
    }
    for (const std::string& n : names) {
        benchmark::RegisterBenchmark(("parse/cJSON/" + n).c_str(), parseTree, n);
        benchmark::RegisterBenchmark(("parse/CJsonObject/" + n).c_str(), parseDocument, n);
        benchmark::RegisterBenchmark(("parse/nlohmann/" + n).c_str(), parseNlohmann, n);
        benchmark::RegisterBenchmark(("parse/rapidjson/" + n).c_str(), parseRapid, n);
    }
    for (bool formatted : {false, true}) {
        const std::string kind = formatted ? "print_formatted/" : "print/";
        for (const std::string& n : names) {
            benchmark::RegisterBenchmark((kind + "cJSON/" + n).c_str(), printTree, n, formatted);
            benchmark::RegisterBenchmark((kind + "nlohmann/" + n).c_str(), printNlohmann, n, formatted);
            benchmark::RegisterBenchmark((kind + "rapidjson/" + n).c_str(), printRapid, n, formatted);
        }
    }
    for (const std::string& n : names) {
        benchmark::RegisterBenchmark(("delete/cJSON/" + n).c_str(), deleteTree, n);
        benchmark::RegisterBenchmark(("delete/nlohmann/" + n).c_str(), deleteNlohmann, n);
        benchmark::RegisterBenchmark(("delete/rapidjson/" + n).c_str(), deleteRapid, n);
    }
    benchmark::RegisterBenchmark("document/append", documentAppend)->RangeMultiplier(2)->Range(1000, 8000);
    benchmark::RegisterBenchmark("document/indexed_read", documentIndexedRead)
        ->RangeMultiplier(2)
        ->Range(1000, 8000);
    benchmark::RegisterBenchmark("document/cached_replace", documentCachedReplace)
        ->Arg(1000)
        ->Arg(8000)
        ->Arg(32000);
    benchmark::RegisterBenchmark("document/cached_replace_by_key", documentCachedReplaceByKey)
        ->Arg(1000)
        ->Arg(8000)
        ->Arg(32000);
    benchmark::RegisterBenchmark("document/cached_edit_all", documentCachedEditAll)
        ->Arg(32000)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
}

}  // namespace

// The session library always runs in a process with several threads, and there the C library's
// allocator takes its locked paths (an atomic operation for most allocations and frees). A parked
// second thread puts this program in the same mode; ZENT_BENCH_SINGLE_THREADED=1 leaves it out,
// to see the tree's own cost.
class ParkedThread {
public:
    ParkedThread()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              wake_.wait(lock, [this] { return stop_; });
          }) {}
    ~ParkedThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

int main(int argc, char** argv) {
    const char* single = getenv("ZENT_BENCH_SINGLE_THREADED");
    const bool threaded = !(single && std::string(single) == "1");
    std::unique_ptr<ParkedThread> parked;
    if (threaded) parked = std::make_unique<ParkedThread>();
    benchmark::AddCustomContext("process", threaded ? "two threads (as the host)" : "single-threaded");
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
