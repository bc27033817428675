// The start/end sound, a RIFF/WAVE file embedded at build time.
#pragma once

#include <cstddef>

namespace velkutra::platform {

extern const unsigned char kSoundData[];
extern const std::size_t kSoundSize;

}  // namespace velkutra::platform
