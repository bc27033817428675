#include "platform/linux/KernelFiles.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velkutra::platform {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
    if (value > (kUnlimited - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> FindField(std::string_view text, std::string_view key) {
  for (const std::string_view line : SplitLines(text)) {
    const auto words = SplitWords(line);
    if (words.size() < 2) continue;
    std::string_view name = words[0];
    if (!name.empty() && name.back() == ':') name.remove_suffix(1);
    if (name != key) continue;
    const auto value = ParseNumber(words[1]);
    if (!value) return std::nullopt;
    const bool kib = words.size() > 2 && words[2] == "kB";
    if (kib && *value > kUnlimited / 1024) return std::nullopt;
    return kib ? *value * 1024 : *value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ReadNumberFile(const std::string& path) {
  const auto text = ReadFile(path);
  if (!text) return std::nullopt;
  std::string_view value = *text;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  if (value == "max") return kUnlimited;
  return ParseNumber(value);
}

}  // namespace velkutra::platform
