// Linux: a plain timer loop on the main thread for a message loop, and SDL2's
// box for the warning. The command line is read in Options.cpp.
#include "platform/Platform.h"

#include <SDL.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/linux/watch/JobWatch.h"
#include "platform/linux/Process.h"
#include "platform/linux/desktop/XDisplay.h"

namespace velkutra::platform {

// ---- Message loop and timers -----------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  TimerId id;
  std::chrono::milliseconds interval;
  Clock::time_point due;
  std::function<void()> onTimer;
};

struct MessageQueue {
  std::vector<Timer> timers;
  TimerId lastId = 0;
  bool quit = false;
};

MessageQueue& Queue() {
  static MessageQueue queue;
  return queue;
}

}  // namespace

TimerId StartTimer(unsigned intervalMs, std::function<void()> onTimer) {
  MessageQueue& queue = Queue();
  const std::chrono::milliseconds interval(intervalMs);
  queue.timers.push_back(Timer{++queue.lastId, interval, Clock::now() + interval, std::move(onTimer)});
  return queue.lastId;
}

void StopTimer(TimerId timer) {
  auto& timers = Queue().timers;
  timers.erase(std::remove_if(timers.begin(), timers.end(), [timer](const Timer& t) { return t.id == timer; }),
               timers.end());
}

void RunMessageLoop() {
  MessageQueue& queue = Queue();
  while (!queue.quit) {
    if (queue.timers.empty()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    auto next = std::min_element(queue.timers.begin(), queue.timers.end(),
                                 [](const Timer& a, const Timer& b) { return a.due < b.due; });
    if (Clock::now() < next->due) {
      std::this_thread::sleep_until(next->due);
      continue;
    }
    // Like WM_TIMER: the next tick counts from now, not from the missed one.
    next->due = Clock::now() + next->interval;
    const std::function<void()> onTimer = next->onTimer;  // the handler may stop its timer
    onTimer();
  }
  queue.quit = false;
}

void QuitMessageLoop() { Queue().quit = true; }

// ---- Windows: none on Linux --------------------------------------------------

WindowHandle CreateApplicationWindow(const std::string&) { return 0; }
WindowHandle CreateFormWindow(const char*) { return 0; }
void SetWindowTitle(WindowHandle, const std::string&) {}
void HideWindow(WindowHandle) {}
void DestroyWindow(WindowHandle) {}

// ---- Warning -----------------------------------------------------------------

namespace {

bool NonEmpty(const char* variable) {
  const char* const value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// The text in the locale's character set where that is another and holds
// every character of it (EUC-JP, Shift_JIS, ISO-2022-JP); else as it is.
std::string InLocaleEncoding(const std::string& utf8) {
  const std::string codeset = LocaleCodeset();
  if (codeset.empty() || codeset == "UTF-8") return utf8;
  const iconv_t converter = iconv_open(codeset.c_str(), "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return utf8;
  std::string converted(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* out = converted.data();
  std::size_t outLeft = converted.size();
  const bool whole = iconv(converter, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1) &&
                     iconv(converter, nullptr, nullptr, &out, &outLeft) != static_cast<std::size_t>(-1);
  iconv_close(converter);
  if (!whole) return utf8;
  converted.resize(converted.size() - outLeft);
  return converted;
}

}  // namespace

// Without a display the text goes to standard error instead, and where a
// display was named, one more line says why no box was shown there.
void ShowWarning(const char* caption, const char* text) {
  std::string whyNot;
  const bool shown = RunInBoxProcess(caption, text, whyNot);
  if (shown) return;
  // Without a Wayland display the box needed X: say why X was not there.
  if (!NonEmpty("WAYLAND_DISPLAY")) {
    if (std::string why = WhyNoXConnection(std::getenv("DISPLAY")); !why.empty()) whyNot = std::move(why);
  }
  const std::string warning = InLocaleEncoding(std::string(caption) + ": " + text + "\n");
  std::fputs(warning.c_str(), stderr);
  if (!whyNot.empty() && (NonEmpty("DISPLAY") || NonEmpty("WAYLAND_DISPLAY"))) {
    std::fprintf(stderr, "velkutra: no warning box: %s\n", whyNot.c_str());
  }
}

}  // namespace velkutra::platform
