/*
 * Callers still evaluate the arguments; the empty bodies then drop them unread.
 */
#include "ZentLog.h"

void ZENTLOG::logINFO(const std::string&, const char*, ...) {}
void ZENTLOG::logWARNING(const std::string&, const char*, ...) {}
void ZENTLOG::logERROR(const std::string&, const char*, ...) {}
