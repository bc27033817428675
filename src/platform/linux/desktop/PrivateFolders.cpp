/*
 * Tests whether a folder is private by opening it, and lists the candidates for runtime files. The
 * list is unchecked, so callers test each entry themselves.
 */
#include "platform/linux/desktop/PrivateFolders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/linux/TrustedFolder.h"

namespace velkutra::platform {

int OpenPrivateFolder(const std::string& path) {
  // A relative path would depend on the working directory, so it is refused.
  if (path.empty() || path.front() != '/') return -1;
  // The caller owns the descriptor and must close it.
  return OpenTrustedFolder(AT_FDCWD, path.c_str()).folder.Release();
}

bool IsPrivateFolder(const std::string& path) {
  const int dir = OpenPrivateFolder(path);
  if (dir < 0) return false;
  close(dir);
  return true;
}

std::vector<std::string> RuntimeFolders() {
  const std::string uid = std::to_string(geteuid());
  std::vector<std::string> folders;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    folders.emplace_back(runtime);
  }
  folders.push_back("/run/user/" + uid);
  return folders;
}

}  // namespace velkutra::platform
