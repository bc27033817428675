// Linux: the instance lock is a flock()ed file in a folder only this user can
// change. A folder where the file can be neither made nor opened is passed
// over for the next one, so a read-only runtime folder does not lose the rule.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Platform.h"
#include "platform/linux/PrivateFolders.h"

namespace velkutra::platform {
namespace {

// A regular file of this user's own, never reached through a link, or -1.
int CheckedFile(int file) {
  struct stat info {};
  if (file >= 0 && (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid())) {
    close(file);
    return -1;
  }
  return file;
}

// The lock file in one folder: made or opened for writing, else an existing
// one opened for reading (flock needs no more); -1 when neither works.
int OpenLockFileIn(const std::string& folder, const std::string& fileName) {
  const int dir = OpenPrivateFolder(folder);
  if (dir < 0) return -1;
  int file = openat(dir, fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0 && errno != ELOOP) file = openat(dir, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  close(dir);
  return CheckedFile(file);
}

// The lock file of this user in the first folder that has one to offer; -1 if none does.
int OpenLockFile(const char* name) {
  std::string fileName = name;
  std::replace(fileName.begin(), fileName.end(), '/', '-');
  fileName += ".lock";
  for (const std::string& folder : RuntimeFolders()) {
    // May exist already, or /tmp be read-only; checked when opened.
    if (folder == FallbackRuntimeFolder()) mkdir(folder.c_str(), 0700);
    if (const int file = OpenLockFileIn(folder, fileName); file >= 0) return file;
  }
  return -1;
}

}  // namespace

InstanceLock::InstanceLock(const char* name) {
  const int file = OpenLockFile(name);
  if (file < 0) return;  // no lock to be had counts as no instance running
  // The test and the taking are one step, and the kernel drops the lock with the process.
  if (flock(file, LOCK_EX | LOCK_NB) == 0) {
    handle_ = file;
    return;
  }
  heldElsewhere_ = errno == EWOULDBLOCK;
  close(file);
}

InstanceLock::~InstanceLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

// The lock is held to the end of the process, as a named mutex lives on with its handle.
void InstanceLock::Release() {}

}  // namespace velkutra::platform
