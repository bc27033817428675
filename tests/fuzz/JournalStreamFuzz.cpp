// The journal check of JOURNAL_STREAM: it accepts only DIGITS:DIGITS whose
// numbers are the device and inode of the file open on the descriptor.
// Besides the input as it is, each input is also tried with "D" and "I"
// replaced by that device and inode, so that accepted texts are reached too.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "platform/linux/watch/JobWatch.h"

namespace velkutra::fuzz {
namespace {

struct OpenFile {
  OpenFile() : file(std::tmpfile()) {
    Check(file != nullptr, "a scratch file opens");
    struct stat info {};
    Check(fstat(fileno(file), &info) == 0, "the scratch file has a device and an inode");
    device = std::to_string(info.st_dev);
    inode = std::to_string(info.st_ino);
  }
  ~OpenFile() { std::fclose(file); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  std::FILE* file;
  std::string device;
  std::string inode;
};

// The number text names, leading zeros aside, if it is digits only.
bool Names(std::string_view text, const std::string& number) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::size_t first = text.find_first_not_of('0');
  return (first == std::string_view::npos ? std::string_view("0") : text.substr(first)) == number;
}

void Try(const std::string& text, const OpenFile& open) {
  const std::string_view seen(text.c_str());  // the variable ends at its first zero byte
  const std::size_t colon = seen.find(':');
  const bool expected = colon != std::string_view::npos && Names(seen.substr(0, colon), open.device) &&
                        Names(seen.substr(colon + 1), open.inode);
  const bool accepted = velkutra::platform::IsJournalStream(text.c_str(), fileno(open.file));
  Check(accepted == expected, accepted ? "accepted a text that does not name the file" : "refused the file's own name",
        "'" + std::string(seen) + "' for " + open.device + ":" + open.inode);
}

}  // namespace
}  // namespace velkutra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkutra::fuzz;
  static const OpenFile open;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Try(text, open);
  std::string filled;
  for (const char c : text) {
    filled += c == 'D' ? open.device : c == 'I' ? open.inode : std::string(1, c);
  }
  Try(filled, open);
  return 0;
}
