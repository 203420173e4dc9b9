// Environment variables set or cleared for one test and put back as they were when the guard goes,
// so that a test program also passes when run whole.
//
//   zent::test::EnvGuard env;
//   env.set("HOME", dir.path());
//   env.unset("XDG_CONFIG_HOME");
//   env.keep("PATH");   // changed with setenv later in the test
//
//   zent::test::ScopedEnv home("HOME", dir.path());   // one variable, as a member or a local
#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

namespace zent::test {

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const char* name, const std::string& value) {
        remember(name);
        setenv(name, value.c_str(), 1);
        if (std::string(name) == "TZ") tzset();
    }
    // Puts the variable back at the end without changing it now (the test sets it itself).
    void keep(const char* name) { remember(name); }
    void unset(const char* name) {
        remember(name);
        unsetenv(name);
        if (std::string(name) == "TZ") tzset();
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) {
                setenv(it->name.c_str(), it->value.c_str(), 1);
            } else {
                unsetenv(it->name.c_str());
            }
        }
        tzset();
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

// One variable set for the object's life, put back as it was after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) { env_.set(name, value); }

private:
    EnvGuard env_;
};

}  // namespace zent::test
