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
// The same over the file's text: trailing newlines and spaces allowed.
std::optional<std::uint64_t> NumberText(std::string_view text);

// A "key value [unit]" line: its key less one ':', and its value in bytes
// where the unit is kB (nothing where the value is no number or does not
// fit); nothing for a line of fewer than two words.
struct KeyedLine {
  std::string_view key;
  std::optional<std::uint64_t> bytes;
};
std::optional<KeyedLine> ParseKeyedLine(std::string_view line);

// The value of the first line with one key, over lines taken one at a time.
class KeyedField {
 public:
  explicit KeyedField(std::string_view key) : key_(key) {}
  void Add(const KeyedLine& line) {
    if (seen_ || line.key != key_) return;
    seen_ = true;
    valid_ = line.bytes.has_value();
    value_ = line.bytes.value_or(0);
  }
  std::optional<std::uint64_t> Value() const { return valid_ ? std::optional(value_) : std::nullopt; }

 private:
  // Kept apart rather than as an optional, which GCC 12 takes for uninitialised once inlined.
  std::string_view key_;
  bool seen_ = false;
  bool valid_ = false;
  std::uint64_t value_ = 0;
};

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
