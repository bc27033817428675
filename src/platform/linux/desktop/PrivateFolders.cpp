#include "platform/linux/desktop/PrivateFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace velkutra::platform {

int OpenPrivateFolder(const std::string& path) {
  if (path.empty() || path.front() != '/') return -1;
  const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat info {};
  if (fstat(dir, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(dir);
    return -1;
  }
  return dir;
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
