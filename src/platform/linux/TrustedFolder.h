// Folders and files only this user can change, checked on the descriptor
// that is then used, so nothing can be swapped in between the check and the use.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <utility>

namespace velkutra::platform {

// An open descriptor, closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

enum class Trust {
  Trusted,
  Missing,
  Link,            // a symbolic link at the last step, followed by nobody
  NotADirectory,
  NotTheUsers,     // owned by someone other than the effective user
  OpenToOthers,    // writable by its group or by others
  Unopenable,      // anything else the kernel refused
};

struct TrustedFolder {
  Descriptor folder;  // open only where trust is Trusted
  Trust trust = Trust::Missing;
};

// The folder at path (relative to the folder at, or AT_FDCWD), opened without
// following a link at its last step, and trusted only as a directory of the
// effective user (as this user namespace sees it) that nobody else may write.
TrustedFolder OpenTrustedFolder(int at, const char* path);

// What the checks above make of a folder's status.
Trust JudgeFolder(const struct stat& status, uid_t user);

}  // namespace velkutra::platform
