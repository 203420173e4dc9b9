// The user's preferences: one small key=value file shared by every program of the desktop side,
// so that the writer (capture) and a reader in another process (the output switcher) agree on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zent::pal {

// Key of the user's real output device, saved while the sound output is captured.
inline constexpr const char* kSelectedAudioDeviceKey = "selected_audio_device";

// $XDG_CONFIG_HOME/zentrok/preferences, or ~/.config/zentrok/preferences when XDG_CONFIG_HOME is
// unset or not absolute. Read at each call. Empty when no home folder is known.
std::string preferencesPath();

// Reads one value; nullopt when the file or the key is missing.
std::optional<std::string> readPreference(const std::string& key,
                                          const std::string& path = preferencesPath());
// An integer value; nullopt when missing or not a whole decimal number in range.
std::optional<int64_t> readIntPreference(const std::string& key, const std::string& path = preferencesPath());

// Sets one value, keeping the others. The file is replaced atomically (temporary file in the same
// folder, flushed, then renamed over it), so a reader or a crash never sees half a file. Keys are
// [A-Za-z0-9_.-]+; values hold no line break. Creates the folder when needed. False on any failure.
bool writePreference(const std::string& key, const std::string& value,
                     const std::string& path = preferencesPath());
bool writeIntPreference(const std::string& key, int64_t value, const std::string& path = preferencesPath());

// The whole file as a map (lines that are not key=value are skipped). Empty when missing.
std::map<std::string, std::string> readPreferencesFile(const std::string& path);

namespace detail {
// Writes the map atomically; beforeRename runs after the temporary file is complete and before it
// replaces the real one (tests end the process there to show a crash loses nothing).
bool writePreferencesFile(const std::string& path, const std::map<std::string, std::string>& values,
                          const std::function<void()>& beforeRename = {});
}  // namespace detail

}  // namespace zent::pal
