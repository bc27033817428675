// The text files of /proc and /sys as the memory figures need them: read
// whole, split into lines and words, numbers checked digit by digit; or, where
// memory may be refused, line by line through a fixed buffer.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkutra::platform {

inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

std::optional<std::string> ReadFile(const std::string& path);
std::vector<std::string_view> SplitLines(std::string_view text);
// Words separated by spaces (and, with commas, by commas too).
std::vector<std::string_view> SplitWords(std::string_view line, bool commas = false);
// A decimal number of digits only; nothing on overflow.
std::optional<std::uint64_t> ParseNumber(std::string_view text);
// The value of "key value [unit]" lines (meminfo, memory.stat), in bytes where the unit is kB (KiB).
std::optional<std::uint64_t> FindField(std::string_view text, std::string_view key);
// A file holding one number, or "max" (kUnlimited).
std::optional<std::uint64_t> ReadNumberFile(const std::string& path);

// The next word of text (separated by spaces), taken off its front; empty at the end.
std::string_view TakeWord(std::string_view& text);

// A file's lines, read through a buffer of its own: nothing is allocated, so
// a run may read while it holds all the memory the system would give. A line
// longer than the buffer comes cut short.
class FileLines {
 public:
  explicit FileLines(const char* path);
  ~FileLines();
  FileLines(const FileLines&) = delete;
  FileLines& operator=(const FileLines&) = delete;

  bool IsOpen() const { return descriptor_ >= 0; }
  // The next line, without its newline, valid until the next call; nothing
  // at the end of the file or after a failed read.
  std::optional<std::string_view> Next();
  // Whether a read failed, so the lines seen were not the whole file.
  bool Failed() const { return failed_; }

 private:
  bool Fill();

  int descriptor_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool atEnd_ = false;
  bool failed_ = false;
  bool skipping_ = false;  // the rest of a line too long for the buffer
};

}  // namespace velkutra::platform
