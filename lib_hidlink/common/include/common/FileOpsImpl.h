// The file helpers' implementation, shared by every copy of the helpers (the exported set of
// hidlink, the fo_ set of business, the copies of the log upload) so that they behave alike.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "zent/base/folders.h"
#include "zent/pal/text.h"

namespace zent::fileops {

template <typename Str>
bool isSeparator(typename Str::value_type c) {
    return c == '\\' || c == '/';
}

// Position of the last '.' of the final component, or npos: a dot inside a folder name is not
// the start of an extension.
template <typename Str>
size_t extensionDot(const Str& name) {
    size_t dot = name.find_last_of(static_cast<typename Str::value_type>('.'));
    if (dot == Str::npos) return Str::npos;
    for (size_t i = dot + 1; i < name.size(); ++i) {
        if (isSeparator<Str>(name[i])) return Str::npos;
    }
    return dot;
}

template <typename Str>
Str nameWithoutExt(const Str& name) {
    size_t dot = extensionDot(name);
    return dot == Str::npos ? Str() : name.substr(0, dot);
}

template <typename Str>
Str ext(const Str& name) {
    size_t dot = extensionDot(name);
    return dot == Str::npos ? Str() : name.substr(dot);
}

template <typename Str>
Str changeExt(const Str& name, const Str& newExt) {
    size_t dot = extensionDot(name);
    return dot == Str::npos ? Str() : name.substr(0, dot) + newExt;
}

template <typename Str>
Str pathOrSimpleName(const Str& path, bool wantPath) {
    if (path.empty()) return Str();
    size_t sep = path.find_last_of(static_cast<typename Str::value_type>('\\'));
    if (sep == Str::npos) sep = path.find_last_of(static_cast<typename Str::value_type>('/'));
    if (sep == Str::npos) return Str();
    return wantPath ? path.substr(0, sep + 1) : path.substr(sep + 1);
}

template <typename Str>
Str appendName(const Str& name, const Str& suffix) {
    return nameWithoutExt(name) + suffix + ext(name);
}

inline bool narrowPath(const wchar_t* path, std::string& out) {
    if (path == nullptr) return false;
    return zent::pal::wideToUtf8(path, out);
}

inline bool pathExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

inline bool isFileExist(const char* path) {
    // Existence, not readability: a file that exists but cannot be read must not be taken for
    // missing, or an append would truncate it.
    return path != nullptr && pathExists(path);
}

inline int resetFile(const char* path) {
    if (path == nullptr) return -1;
    FILE* f = fopen(path, "wb");
    if (f == nullptr) return -1;
    return fclose(f);
}

inline int mkDirs(const char* path) {
    if (path == nullptr) return -1;
    const size_t length = strlen(path);
    if (length >= PATH_MAX) return -1;
    return zent::base::makeFolders(std::string_view(path, length), 0775, true);
}

// Writes or appends; -1 when the file cannot be opened or not every byte was written.
// With mustCreateFolders, a missing file whose folders cannot be made is not written at all.
inline int buf2File(const char* data, unsigned length, const char* path, bool append,
                    bool mustCreateFolders = false) {
    if (path == nullptr || (data == nullptr && length > 0)) return -1;
    const bool existed = isFileExist(path);
    if (!existed) {
        const int made = mkDirs(pathOrSimpleName(std::string(path), true).c_str());
        if (made != 0 && mustCreateFolders) return -1;
    }
    FILE* f = fopen(path, existed && append ? "ab" : "wb");
    if (f == nullptr) return -1;
    const bool written = length == 0 || fwrite(data, 1, length, f) == length;
    const int closed = fclose(f);
    if (!written) return -1;
    return closed;
}

}  // namespace zent::fileops
