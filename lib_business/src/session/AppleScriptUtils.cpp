/*
 * Passes the path to the platform layer and returns its result.
 */
#include "AppleScriptUtils.h"

#include "zent/pal/process.h"

bool AppleScriptUtils::executeScript(std::string& path) { return zent::pal::runCompiledScript(path); }
