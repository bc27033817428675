// The control-group files that hold one number (memory.max, memory.current,
// memory.usage_in_bytes), read from a scratch file: "max" is no limit, digits
// give their exact value, and anything else, a number beyond 64 bits among
// it, gives nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "KernelText.h"
#include "platform/linux/KernelFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkutra::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto& root = ScratchRoot();
  root.Write("/memory.max", text);
  const auto value = velkutra::platform::ReadNumberFile(root.Path() + "/memory.max");

  const auto expected = ReferenceNumberFile(text);
  Check(value == expected, "the file's number, no limit for max, or nothing",
        Show(value) + ", expected " + Show(expected));
  return 0;
}
