// Linux process services used inside the platform layer.
#pragma once

#include <functional>
#include <string_view>

namespace velkutra::platform {

// Runs showBox (which shows a modal box and says whether it could) in a child
// process of its own group, and waits for it. That group ends with this
// process, however it ends, so no box outlives the program.
bool RunInBoxProcess(const std::function<bool()>& showBox);

// Writes all of text to descriptor, or as much as it takes: a closed or full
// output ends the writing, and no one is told.
void WriteAll(int descriptor, std::string_view text);

// Whether the terminal's status line waits for its newline, which an ending
// signal then writes.
void MarkStatusLineOpen(bool open);

}  // namespace velkutra::platform
