/*
 * Opens a folder and judges the open descriptor by its type, owner and write bits.
 * OpenTrustedFolder hands the descriptor out only when JudgeFolder returns Trusted; otherwise its
 * local Descriptor closes it on return. When the open itself fails, WhyRefused turns errno into
 * the reason.
 */
#include "platform/linux/TrustedFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velkutra::platform {

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

bool IsLink(int at, const char* path) {
  struct stat status {};
  return fstatat(at, path, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// O_DIRECTORY comes first: a link at the last step is refused as ENOTDIR.
Trust WhyRefused(int error, int at, const char* path) {
  switch (error) {
    case ENOENT:
      return Trust::Missing;
    case ELOOP:
      return Trust::Link;
    case ENOTDIR:
      // A link and a plain file both give ENOTDIR, so a second look at the path tells them apart.
      return IsLink(at, path) ? Trust::Link : Trust::NotADirectory;
    default:
      return Trust::Unopenable;
  }
}

}  // namespace

Trust JudgeFolder(const struct stat& status, uid_t user) {
  if (!S_ISDIR(status.st_mode)) return Trust::NotADirectory;
  if (status.st_uid != user) return Trust::NotTheUsers;
  // Mode 0755 passes; 0775 gives OpenToOthers.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Trust::OpenToOthers;
  return Trust::Trusted;
}

TrustedFolder OpenTrustedFolder(int at, const char* path) {
  TrustedFolder result;
  Descriptor folder(openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.IsOpen()) {
    result.trust = WhyRefused(errno, at, path);
    return result;
  }
  struct stat status {};
  if (fstat(folder.Get(), &status) != 0) {
    result.trust = Trust::Unopenable;
    return result;
  }
  result.trust = JudgeFolder(status, geteuid());
  if (result.trust == Trust::Trusted) result.folder = std::move(folder);
  return result;
}

}  // namespace velkutra::platform
