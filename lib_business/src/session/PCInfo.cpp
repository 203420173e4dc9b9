/*
 * Collects a snapshot of the machine's details and audio devices into public strings and prints
 * them as one JSON object. queryPCInfo fills the strings through the system probe and parseToJson
 * only reads them, so the query has to run first or its values print empty. No lock guards the
 * strings, so one object must not be queried and printed at the same time.
 */
#include "PCInfo.h"

#include <map>

#include "cJSON.h"
#include "cJSONInternal.h"
#include "sysprobe/sysprobe.h"

namespace probe = zent::privateapi;

namespace {

// Drops the keys and ends each name with a bar, the last one too: names A and B give "A|B|", an
// empty map gives "". The order follows the keys, not the names.
std::string joinValues(const std::map<std::string, std::string>& devices) {
    std::string joined;
    for (const auto& [key, name] : devices) joined += name + "|";
    return joined;
}

}  // namespace

PCInfo::PCInfo() = default;
PCInfo::~PCInfo() = default;

void PCInfo::queryPCInfo() {
    probe::manufacture::getManufacture(manufacture, model);

    std::string first, second, third;
    probe::process::getProcessInfo(first, second, third);
    process = first + second + third;

    std::string total, available;
    probe::memory::getMemoryInfo(total, available);
    memory = total + " GB (" + available + "GB avalible)";

    std::string id;
    probe::audio::getCaptureDefaultDevice(id, defaultCapture);
    id.clear();
    probe::audio::getRenderDefaultDevice(id, defaultRender);

    std::map<std::string, std::string> devices;
    probe::audio::getCaptureDevices(devices);
    captures = joinValues(devices);
    devices.clear();
    probe::audio::getRenderDevices(devices);
    renders = joinValues(devices);
}

std::string PCInfo::parseToJson() {
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) return std::string();
    const std::pair<const char*, const std::string*> members[] = {
        {"manufacture", &manufacture},
        {"model", &model},
        {"process", &process},
        {"memory", &memory},
        {"disk", &disk},
        {"defaultCapture", &defaultCapture},
        {"defaultRender", &defaultRender},
        {"captures", &captures},
        {"renders", &renders},
    };
    // Each string item passes to root as it is added, so the one cJSON_Delete below frees them
    // all.
    for (const auto& [key, value] : members)
        cJSON_AddItemToObject(root, key, cJSON_CreateString(value->c_str()));
    std::string text = cjson_internal::takeText(cJSON_Print(root));
    cJSON_Delete(root);
    return text;
}

std::string string_To_UTF8(const std::string& text) { return text; }
