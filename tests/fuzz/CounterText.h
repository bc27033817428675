// Slow references for the guard's counters, written apart from the parsers:
// lines split on newlines, words on spaces, numbers in 128 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"

namespace velkutra::fuzz {

inline std::vector<std::string> SpaceWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : line) {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

inline std::vector<std::vector<std::string>> LinesOfWords(std::string_view text) {
  std::vector<std::vector<std::string>> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(SpaceWords(text.substr(at, end - at)));
    at = end + 1;
  }
  return lines;
}

}  // namespace velkutra::fuzz
