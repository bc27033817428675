// Linux: SDL2 plays the embedded sound, once at start and once at the end.
// The sound libraries below it have their say only where someone asked.
#include <SDL.h>
#include <dlfcn.h>

#include "platform/Platform.h"
#include "platform/linux/desktop/PipeWireClient.h"
#include "platform/linux/desktop/PulseClient.h"
#include "platform/linux/desktop/SoundData.h"

namespace velkutra::platform {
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
    GuideThePulseClient();
    GuideThePipeWireClient();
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

}  // namespace velkutra::platform
