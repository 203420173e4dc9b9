// Module initialisation: inventory log, loopback device provisioning, start of the output switcher.
#pragma once

#include <string>

void init_module();
// 0 when the loopback device exists or was installed.
int InstallDriver(std::string sourcePath);
// The helper's process id in the parent, 0 when the fork failed.
int fork_subprocess();
