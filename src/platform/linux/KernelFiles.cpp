/*
 * Reads kernel text files in two ways that share the same parsing. ReadFile takes a file whole
 * into a string, which the splitting and number functions then cut into views; FileLines hands out
 * lines from its own fixed buffer without allocating. TakeWord and ParseKeyedLine work on a single
 * line, so they serve either way. The views point into the text they were cut from and must not
 * outlive it.
 */
#include "platform/linux/KernelFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velkutra::platform {

// With the system's own calls rather than a stream: a file that cannot be
// opened (no descriptor to spare, say) is only nothing to read.
std::optional<std::string> ReadFile(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  std::string text;
  char piece[4096];
  ssize_t got = 0;
  // got keeps the last result past the loop: 0 for a clean end, negative for a failure, in which
  // case the part already read is dropped. An empty file gives an empty string, not nothing.
  while ((got = read(descriptor, piece, sizeof piece)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(piece, static_cast<std::size_t>(got));
  }
  close(descriptor);
  if (got < 0) return std::nullopt;
  return text;
}

// Empty lines are kept, but a final newline starts no further line: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

std::vector<std::string_view> SplitWords(std::string_view line, bool commas) {
  const auto separator = [commas](char c) { return c == ' ' || (commas && c == ','); };
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && separator(line[pos])) ++pos;
    std::size_t end = pos;
    while (end < line.size() && !separator(line[end])) ++end;
    // Runs of separators give no empty words: with commas, "0-3,,8 9" gives "0-3", "8" and "9".
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product would wrap round unseen. With value at
    // 1844674407370955161, a digit 5 still fits and gives the maximum, while a 6 is refused.
    if (value > (kUnlimited - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<KeyedLine> ParseKeyedLine(std::string_view line) {
  std::string_view key = TakeWord(line);
  const std::string_view number = TakeWord(line);
  // A second word implies a first, so key is not empty when back() is called below.
  if (number.empty()) return std::nullopt;
  if (key.back() == ':') key.remove_suffix(1);
  const auto value = ParseNumber(number);
  const bool kib = TakeWord(line) == "kB";
  // The key is still returned without a value, so that KeyedField can settle on this line. The
  // division keeps the multiplication by 1024 from overflowing.
  if (!value || (kib && *value > kUnlimited / 1024)) return KeyedLine{key, std::nullopt};
  return KeyedLine{key, kib ? *value * 1024 : *value};
}

// The first line with the key decides, even where its value is invalid; a later duplicate is not
// used in its place.
std::optional<std::uint64_t> FindField(std::string_view text, std::string_view key) {
  KeyedField field(key);
  for (const std::string_view line : SplitLines(text)) {
    if (const auto keyed = ParseKeyedLine(line)) field.Add(*keyed);
  }
  return field.Value();
}

std::optional<std::uint64_t> NumberText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text == "max") return kUnlimited;
  return ParseNumber(text);
}

std::optional<std::uint64_t> ReadNumberFile(const std::string& path) {
  const auto text = ReadFile(path);
  if (!text) return std::nullopt;
  return NumberText(*text);
}

std::string_view TakeWord(std::string_view& text) {
  // min turns npos into the text's size, so text of spaces alone gives an empty word and is used
  // up. From "  12 kB" it takes "12" and leaves " kB".
  const std::size_t start = std::min(text.find_first_not_of(' '), text.size());
  const std::size_t end = std::min(text.find(' ', start), text.size());
  const std::string_view word = text.substr(start, end - start);
  text.remove_prefix(end);
  return word;
}

// A failed open shows only in IsOpen(): Next then gives nothing and Failed() stays false.
FileLines::FileLines(const char* path) : descriptor_(open(path, O_RDONLY | O_CLOEXEC)) {}

FileLines::~FileLines() {
  if (descriptor_ >= 0) close(descriptor_);
}

// Moves what is left to the front and reads more behind it; false at the end.
bool FileLines::Fill() {
  if (atEnd_) return false;
  std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  ssize_t count = 0;
  do {
    // The space asked for is never 0, which would read as the end of the file: Next hands out a
    // full buffer before it calls Fill, and the move above frees whatever was consumed.
    count = read(descriptor_, buffer_.data() + end_, buffer_.size() - end_);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) {
    atEnd_ = true;
    failed_ = count < 0;
    return false;
  }
  end_ += static_cast<std::size_t>(count);
  return true;
}

std::optional<std::string_view> FileLines::Next() {
  if (descriptor_ < 0 || failed_) return std::nullopt;
  while (true) {
    const std::string_view rest(buffer_.data() + begin_, end_ - begin_);
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    const bool whole = newline != std::string_view::npos;
    // Full without a newline means the line cannot grow further, so it is handed out cut. Of a
    // line of 10000 bytes, the first 8192 are returned and the other 1808 are dropped on the next
    // call.
    const bool full = begin_ == 0 && end_ == buffer_.size();
    if (whole || full || (atEnd_ && !rest.empty())) {
      begin_ += whole ? newline + 1 : rest.size();
      const bool skip = skipping_;
      skipping_ = !whole;  // a line cut short: what follows of it up to its newline is dropped
      if (!skip) return line;
      continue;
    }
    // At the end of the file, bytes left without a newline go round once more and come out as the
    // last line. After a failed read they are not returned, as the line may be incomplete.
    if (!Fill() && (failed_ || begin_ == end_)) return std::nullopt;
  }
}

}  // namespace velkutra::platform
