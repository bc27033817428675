// The control-group files that hold one number (memory.max, memory.current,
// memory.usage_in_bytes), read from a scratch file: "max" is no limit, digits
// give their exact value, and anything else, a number beyond 64 bits among
// it, gives nothing.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "KernelText.h"
#include "platform/linux/KernelFile.h"
#include "platform/linux/KernelFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkutra::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto& root = ScratchRoot();
  root.Write("/memory.max", text);
  // As a look reads it: opened, read from its start into a buffer of its own.
  const velkutra::platform::KernelFile file(root.Path() + "/memory.max");
  char buffer[4096];
  const auto read = file.Read(buffer);
  const auto value = read.error == 0 ? velkutra::platform::NumberText(read.text) : std::nullopt;

  // Larger than the buffer: a failed read (EFBIG), never a number of the part that fits.
  const auto expected = text.size() <= sizeof buffer ? ReferenceNumberFile(text) : std::nullopt;
  Check(text.size() <= sizeof buffer || read.error == EFBIG, "a file larger than the buffer is refused whole");
  Check(value == expected, "the file's number, no limit for max, or nothing",
        Show(value) + ", expected " + Show(expected));
  return 0;
}
