// Linux: a line of progress redrawn in place on a terminal without ever
// waiting for it. Output held by Ctrl-S, or a terminal that reads slowly,
// must not hold up a run that holds memory: a redraw the terminal does not
// take at once is dropped, and the next one draws the state anew. A redraw
// taken in part is finished before another begins, so that no escape
// sequence is cut. Nothing here allocates.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkutra::platform {

class TerminalLine {
 public:
  // "\r", the text, then erase to the end of the line; written to the
  // non-blocking descriptor as far as the terminal takes it now.
  void Redraw(int nonBlocking, std::string_view text);
  // The last text asked for, drawn whole, waiting for the terminal as long
  // as it takes: once the run holds nothing, nothing is lost. False where
  // nothing was ever drawn.
  bool Finish(int blocking);

 private:
  // Writes what is pending; true when all of it is written.
  bool Push(int descriptor);

  static constexpr std::size_t kMost = 512;
  char line_[kMost] = {};
  std::size_t length_ = 0;
  std::size_t written_ = 0;
  char latest_[kMost] = {};
  std::size_t latestLength_ = 0;
  bool fresh_ = false;  // latest_ is newer than line_
  bool begun_ = false;
};

}  // namespace velkutra::platform
