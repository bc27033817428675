// Linux: SDL2 plays the sound and shows the warning; the message loop is a
// plain timer loop on the main thread; the instance lock is a flock()ed file.
#include "platform/Platform.h"

#include <SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/linux/Process.h"
#include "platform/linux/SoundData.h"

namespace velkutra::platform {

CommandLine SystemCommandLine(int argc, char** argv) {
  CommandLine commandLine;
  if (argc > 1) commandLine.arguments.assign(argv + 1, argv + argc);
  return commandLine;
}

// ---- Sound -----------------------------------------------------------------

namespace {

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// ALSA prints its errors while SDL looks for a device, and on a machine
// without one that is a page of noise from a program with nothing to say.
// The library is loaded as SDL loads it, so the program needs it no more
// than SDL does; it stays loaded, with its handler, to the end.
void SilenceAlsaErrors() {
  void* const alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (alsa == nullptr) return;
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  using SetHandler = int (*)(Handler);
  if (const auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) {
    set(&IgnoreAlsaError);
  }
}

void IgnoreSdlLog(void*, int, SDL_LogPriority, const char*) {}

// One audio device for the whole process, opened at the first sound, so both
// sounds go to the same output (the disk driver would overwrite its file).
class AudioOutput {
 public:
  AudioOutput() {
    SilenceAlsaErrors();
    SDL_LogSetOutputFunction(IgnoreSdlLog, nullptr);  // e.g. the disk driver's notice
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;
    initialised_ = true;
    SDL_RWops* const source = SDL_RWFromConstMem(kSoundData, static_cast<int>(kSoundSize));
    SDL_AudioSpec wanted{};
    if (SDL_LoadWAV_RW(source, 1, &wanted, &samples_, &length_) == nullptr) return;
    device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained_, 0);
  }
  ~AudioOutput() {
    if (device_ != 0) SDL_CloseAudioDevice(device_);
    if (samples_ != nullptr) SDL_FreeWAV(samples_);
    if (initialised_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  void PlayToEnd() {
    if (device_ == 0) return;
    SDL_QueueAudio(device_, samples_, length_);
    SDL_PauseAudioDevice(device_, 0);
    while (SDL_GetQueuedAudioSize(device_) > 0) SDL_Delay(5);
    // The last buffer has left the queue but is still being played.
    SDL_Delay(static_cast<Uint32>(1000u * obtained_.samples / static_cast<unsigned>(obtained_.freq)) + 10);
    SDL_PauseAudioDevice(device_, 1);
  }

 private:
  bool initialised_ = false;
  Uint8* samples_ = nullptr;
  Uint32 length_ = 0;
  SDL_AudioSpec obtained_{};
  SDL_AudioDeviceID device_ = 0;
};

}  // namespace

void PlayEmbeddedSound() {
  static AudioOutput output;
  output.PlayToEnd();
}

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

// ---- Instance lock -----------------------------------------------------------

namespace {

// A folder only this user can write to, opened without following a link at
// its last step; -1 when it is missing or anyone else could change it.
int OpenPrivateFolder(const std::string& path) {
  if (path.empty() || path.front() != '/') return -1;
  const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat info {};
  if (fstat(dir, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(dir);
    return -1;
  }
  return dir;
}

// The user's runtime folder, or a private folder of ours in /tmp made for the purpose.
int OpenLockFolder() {
  const std::string uid = std::to_string(geteuid());
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    if (const int dir = OpenPrivateFolder(runtime); dir >= 0) return dir;
  }
  if (const int dir = OpenPrivateFolder("/run/user/" + uid); dir >= 0) return dir;
  const std::string fallback = "/tmp/velkutra-" + uid;
  mkdir(fallback.c_str(), 0700);  // may exist already; checked when opened
  return OpenPrivateFolder(fallback);
}

// The lock file of this user, opened without following links; -1 on failure.
int OpenLockFile(const char* name) {
  const int dir = OpenLockFolder();
  if (dir < 0) return -1;
  std::string fileName = name;
  std::replace(fileName.begin(), fileName.end(), '/', '-');
  fileName += ".lock";
  const int file = openat(dir, fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dir);
  if (file < 0) return -1;
  struct stat info {};
  if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    close(file);
    return -1;
  }
  return file;
}

}  // namespace

InstanceLock::InstanceLock(const char* name) {
  const int file = OpenLockFile(name);
  if (file < 0) return;  // no lock to be had counts as no instance running
  // The test and the taking are one step, and the kernel drops the lock with the process.
  if (flock(file, LOCK_EX | LOCK_NB) == 0) {
    handle_ = file;
    return;
  }
  heldElsewhere_ = errno == EWOULDBLOCK;
  close(file);
}

InstanceLock::~InstanceLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

// The lock is held to the end of the process, as a named mutex lives on with its handle.
void InstanceLock::Release() {}

// ---- Warning -----------------------------------------------------------------

// Without a display the text goes to standard error instead.
void ShowWarning(const char* caption, const char* text) {
  const bool shown = RunInBoxProcess(
      [&] { return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, caption, text, nullptr) == 0; });
  if (!shown) std::fprintf(stderr, "%s: %s\n", caption, text);
}

}  // namespace velkutra::platform
