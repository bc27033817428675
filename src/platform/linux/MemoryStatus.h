// Physical memory as a Linux process can have it: /proc/meminfo, lowered to
// the limits of the process's memory control group (v1 or v2).
#pragma once

#include <string>

#include "platform/Platform.h"

namespace velkutra::platform {

// root is prepended to every absolute path read ("" on a live system; a
// fixture folder in tests). Zeros when /proc/meminfo cannot be read.
MemoryStatus ReadMemoryStatus(const std::string& root = "");

}  // namespace velkutra::platform
