// What --version prints: the tool's own version, and the library that this
// process actually loaded (file and API version), since a stale copy on the
// library path is a common cause of surprises.
#pragma once

#include <dlfcn.h>

#include <string>

#include "VantroDll.h"

namespace vantro::tools {

inline std::string VersionText(const char* tool) {
  std::string s = std::string(tool) + " " VANTRO_TOOLS_VERSION "\n";
  Dl_info info{};
  const char* file = dladdr(reinterpret_cast<void*>(&WsnGetApiVer), &info) && info.dli_fname
                         ? info.dli_fname
                         : "(unknown file)";
  s += std::string("library VantroDll_1_X_X ") + file + "\n";
  s += std::string("library API version \"") + WsnGetApiVer() + "\"";  // the caller ends the line
  return s;
}

}  // namespace vantro::tools
