// The stable path of a served pseudo-terminal (vantro-hubsim --link,
// vantro-hub trace --link): a symbolic link made at start, removed at exit.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "tools/cli_util.hpp"

namespace vantro::tools {

// A path the VANTRO_SERIAL_PORTS grammar can carry: absolute, no '|', ';' or
// control characters. Relative paths are taken from the working directory.
inline bool LinkPathUsable(std::string& path, std::string* why) {
  if (!FitsPortsSetting(path))
    return *why = "expected a path without '|', ';' or control characters", false;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return *why = std::string("getcwd: ") + std::strerror(errno), false;
    path = std::string(cwd) + "/" + path;
  }
  return true;
}

// Makes `link` a symlink to `target`. A dangling symlink (left by a
// simulator that was killed) is replaced; anything else there is kept.
inline bool MakeLink(const std::string& target, const std::string& link, std::string* why) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::symlink(target.c_str(), link.c_str()) == 0) return true;
    if (errno != EEXIST) return *why = std::strerror(errno), false;
    struct stat st;
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return *why = "it exists and is not a symbolic link", false;
    if (::stat(link.c_str(), &st) == 0) return *why = "it exists and points to a file that exists", false;
    if (::unlink(link.c_str()) != 0) return *why = std::string("cannot remove the stale link: ") + std::strerror(errno), false;
  }
  return *why = "it keeps coming back", false;
}

// Removes the link only while it still names our terminal.
inline void RemoveLink(const std::string& target, const std::string& link) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == target) ::unlink(link.c_str());
}


}  // namespace vantro::tools
