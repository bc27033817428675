// A file of /proc or /sys opened once and read from its start each time it is
// looked at, through a buffer the caller owns: a run reads its figures this
// way while it holds all the memory the system would give, so a read
// allocates nothing and opens nothing. A failed open or read is kept as the
// file's path and the errno, to be worded later.
#pragma once

#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkutra::platform {

// Which call failed on which file, and why.
struct FileFailure {
  const char* action = "";  // "open" or "read"
  const char* path = "";
  int error = 0;
};

// "could not open /proc/meminfo: Too many open files"
std::string Describe(const FileFailure& failure);

class KernelFile {
 public:
  KernelFile() = default;
  explicit KernelFile(std::string path);
  ~KernelFile() { Close(); }
  KernelFile(KernelFile&& other) noexcept;
  KernelFile& operator=(KernelFile&& other) noexcept;
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;

  bool IsOpen() const { return descriptor_ >= 0; }
  const std::string& Path() const { return path_; }
  // Why it could not be opened; 0 where it is open (or was never asked for).
  int OpenError() const { return openError_; }
  // The file is not there to read: missing, or closed to this process. A
  // group level or a setting without it is one the kernel does not have.
  bool Absent() const;
  // Gives the descriptor back; the path stays, for a failure's words.
  void Close();

  struct Text {
    std::string_view text;  // in the caller's buffer
    int error = 0;          // EFBIG where the file does not fit the buffer
  };
  // The whole file, from its start.
  Text Read(std::span<char> buffer) const;

  // Each line of the file from its start, without its newline, read through
  // buffer a piece at a time; 0, or the errno of a failed read (EFBIG for a
  // line longer than the buffer: never cut short).
  template <typename OnLine>
  int ForEachLine(std::span<char> buffer, OnLine&& onLine) const;

  // The whole file into text, however long: for finding the run's files
  // before its first commit, where allocating is allowed. 0 or the errno.
  int ReadAll(std::string& text) const;

  FileFailure Failure(const char* action, int error) const { return {action, path_.c_str(), error}; }
  FileFailure OpenFailure() const { return Failure("open", openError_); }

 private:
  // pread at offset, retried when interrupted: the count, or -errno.
  long ReadAt(char* into, std::size_t size, std::size_t offset) const;

  std::string path_;
  int descriptor_ = -1;
  int openError_ = 0;
};

template <typename OnLine>
int KernelFile::ForEachLine(std::span<char> buffer, OnLine&& onLine) const {
  if (!IsOpen()) return openError_ != 0 ? openError_ : EBADF;
  std::size_t next = 0;  // where in the file the next piece begins
  std::size_t kept = 0;  // bytes of a line begun in the last piece, at the buffer's front
  while (true) {
    const long count = ReadAt(buffer.data() + kept, buffer.size() - kept, next);
    if (count < 0) return static_cast<int>(-count);
    next += static_cast<std::size_t>(count);
    std::string_view rest(buffer.data(), kept + static_cast<std::size_t>(count));
    if (count == 0) {
      if (!rest.empty()) onLine(rest);
      return 0;
    }
    for (std::size_t newline = rest.find('\n'); newline != std::string_view::npos; newline = rest.find('\n')) {
      onLine(rest.substr(0, newline));
      rest.remove_prefix(newline + 1);
    }
    if (rest.size() == buffer.size()) return EFBIG;
    kept = rest.size();
    std::char_traits<char>::move(buffer.data(), rest.data(), kept);
  }
}

}  // namespace velkutra::platform
