// Small helpers shared by the log upload tests: temporary folders, files, a Python oracle.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zent::test {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/loghaul_test_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    // A sub-folder, created, with a trailing "/".
    std::string folder(const std::string& name) const {
        std::filesystem::create_directories(path_ + "/" + name);
        return path_ + "/" + name + "/";
    }

private:
    std::string path_;
};

inline void writeBytes(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Deterministic bytes that compress somewhat, like a log.
inline std::string sampleBytes(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = (i % 7 == 0) ? static_cast<char>(x >> 24) : "INFO log line\n"[i % 14];
    }
    return s;
}

// Runs a Python 3 program with a file argument and returns its standard output.
inline std::string runPython(const std::string& program, const std::string& argPath) {
    TempDir dir;
    std::string script = dir.path() + "/oracle.py";
    writeBytes(script, program);
    std::string cmd = "python3 '" + script + "' '" + argPath + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("popen");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    void set(const char* name, const std::string& value) {
        remember(name);
        setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        unsetenv(name);
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) {
                setenv(it->name.c_str(), it->value.c_str(), 1);
            } else {
                unsetenv(it->name.c_str());
            }
        }
    }

private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    void remember(const char* name) {
        const char* v = getenv(name);
        saved_.push_back({name, v != nullptr, v ? v : ""});
    }
    std::vector<Saved> saved_;
};

}  // namespace zent::test
