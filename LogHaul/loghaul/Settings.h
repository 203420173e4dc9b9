// The log-upload service's settings. Built-in defaults, then a key=value file, then environment
// variables, each overriding the one before:
//   file: $LOGHAUL_CONFIG, else $XDG_CONFIG_HOME/zentrok/loghaul.conf, else
//         ~/.config/zentrok/loghaul.conf (home from $HOME, else the password database), the
//         rule of the desktop side's preferences
//   keys (file / environment):
//     server            / LOGHAUL_SERVER             scheme and host of the upload server
//     app_id            / LOGHAUL_APP_ID
//     access_key_id     / LOGHAUL_ACCESS_KEY_ID
//     access_key_secret / LOGHAUL_ACCESS_KEY_SECRET
//     log_pool          / LOGHAUL_LOG_POOL
//     crash_pool        / LOGHAUL_CRASH_POOL
//     scramble_key      / LOGHAUL_SCRAMBLE_KEY       32 hexadecimal digits (16 bytes)
//     timeout           / LOGHAUL_TIMEOUT            seconds per transfer
// The server address, the secret and the key have no default. A settings file that someone else
// could have written (not owned by the user or root, or writable by group or others) is refused,
// and nothing is uploaded while it is there: it decides where every upload goes and signs it.
#pragma once

#include <map>
#include <string>

namespace zent::loghaul {

struct Settings {
    std::string server;
    std::string appId = "ZWKYSPE7";
    std::string accessKeyId = "ZWKYSPE7";
    std::string accessKeySecret;
    std::string logPool = "pc_console_log";
    std::string crashPool = "pc_ts_dump";
    bool haveKey = false;
    unsigned char key[16] = {};
    int timeoutSeconds = 60;

    // The first required setting that is missing or unusable, as "name (ENV_VAR) is ...", or why
    // the settings file was refused; "" when all are there. Never holds a setting's value.
    std::string problem;
    bool fileRefused = false;
    // Where the settings file was looked for; "" when there is no place to look.
    std::string file;
};

// The one line that says why nothing can be uploaded with these settings, naming the setting or
// the file at fault and where settings are read from; "" when they can be used.
std::string describeProblem(const Settings& settings);

// Where the settings file is looked for now.
std::string settingsFilePath();

// Defaults, file and environment, read now.
Settings loadSettings();

// Parses 32 hexadecimal digits into 16 bytes.
bool parseKey(const std::string& hex, unsigned char out[16]);

}  // namespace zent::loghaul
