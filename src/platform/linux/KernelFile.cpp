/*
 * Keeps one descriptor per file and reads through it at explicit offsets, so each look starts at
 * byte 0 with no seek. The constructor keeps the errno of a failed open, and later reads return it
 * instead of touching the descriptor. Read wants the whole file in the caller's buffer, while
 * ReadAll goes line by line and may allocate.
 */
#include "platform/linux/KernelFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace velkutra::platform {

std::string Describe(const FileFailure& failure) {
  return std::string("could not ") + failure.action + " " + failure.path + ": " + std::strerror(failure.error);
}

// path_ is declared before descriptor_ and so initialised first, which open relies on.
KernelFile::KernelFile(std::string path)
    : path_(std::move(path)), descriptor_(open(path_.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (descriptor_ < 0) openError_ = errno;
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
KernelFile::KernelFile(KernelFile&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      openError_(other.openError_) {}

KernelFile& KernelFile::operator=(KernelFile&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    openError_ = other.openError_;
  }
  return *this;
}

bool KernelFile::Absent() const {
  // Other errors, such as EMFILE, do not count as absent: the file may well exist.
  return openError_ == ENOENT || openError_ == ENOTDIR || openError_ == EACCES || openError_ == EPERM;
}

void KernelFile::Close() {
  if (descriptor_ >= 0) close(descriptor_);
  descriptor_ = -1;
}

long KernelFile::ReadAt(char* into, std::size_t size, std::size_t offset) const {
  while (true) {
    const ssize_t count = pread(descriptor_, into, size, static_cast<off_t>(offset));
    if (count >= 0) return static_cast<long>(count);
    if (errno != EINTR) return -errno;
  }
}

KernelFile::Text KernelFile::Read(std::span<char> buffer) const {
  if (!IsOpen()) return {{}, openError_ != 0 ? openError_ : EBADF};
  std::size_t size = 0;
  while (size < buffer.size()) {
    const long count = ReadAt(buffer.data() + size, buffer.size() - size, size);
    if (count < 0) return {{}, static_cast<int>(-count)};
    // Only a count of 0 ends the file; a short read just goes round again.
    if (count == 0) return {{buffer.data(), size}, 0};
    size += static_cast<std::size_t>(count);
  }
  // Full: whatever follows would be cut off.
  char more = 0;
  // Tells an exact fit from a cut: with a buffer of 100 bytes, a file of 100 passes and one of 101
  // gives EFBIG.
  const long beyond = ReadAt(&more, 1, size);
  if (beyond < 0) return {{}, static_cast<int>(-beyond)};
  if (beyond > 0) return {{}, EFBIG};
  return {{buffer.data(), size}, 0};
}

// A last line without a newline gains one here. A line of 4095 bytes and its newline just fits the
// piece; a longer one gives EFBIG, with the lines before it left in text.
int KernelFile::ReadAll(std::string& text) const {
  text.clear();
  char piece[4096];
  return ForEachLine(piece, [&text](std::string_view line) {
    text.append(line);
    text.push_back('\n');
  });
}

}  // namespace velkutra::platform
