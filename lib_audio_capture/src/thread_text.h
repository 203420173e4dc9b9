// The calling thread's id as the standard library prints it, for log lines.
#pragma once

#include <locale>
#include <sstream>
#include <string>
#include <thread>

namespace soundtap {

inline std::string threadIdText() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::this_thread::get_id();
    return out.str();
}

}  // namespace soundtap
