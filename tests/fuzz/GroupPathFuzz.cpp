// The path lookup that finds the process's memory control group from
// /proc/self/cgroup and /proc/self/mountinfo (the input's two texts): the
// group found is the one a reference finds, which maps the group's path into
// the mount only below the mount's root, at a whole folder name, and falls
// back to the mount point where the group's folder holds no file of the
// hierarchy. Texts that climb out of the scratch root ("..") are left alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "KernelText.h"
#include "platform/linux/memory/MemoryStatus.h"

namespace velkutra::fuzz {
namespace {

// Cuts at each separator without copying: the parts are views into text, valid only as long as it
// is. An empty part between two separators is kept, but none follows a closing one: "a,,b" gives
// three parts, "a," gives one and "" none.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    // With no separator left, npos becomes the text's size: the rest is the last part, and start
    // then passes the end and stops the loop.
    const std::size_t end = std::min(text.find(separator, start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Compares whole entries, so "cpu,memory" holds "memory" but "memory2" does not.
bool Contains(std::string_view list, std::string_view item) {
  for (const std::string_view entry : Split(list, ',')) {
    if (entry == item) return true;
  }
  return false;
}

// The first line that fits decides. The path is all that follows the second colon, further colons
// included: "4:memory:/a/b" gives "/a/b" on v1.
std::optional<std::string_view> ReferenceGroupPath(std::string_view cgroupFile, bool v2) {
  for (const std::string_view line : Split(cgroupFile, '\n')) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    // The v2 line has ID 0 and an empty controller list, as in "0::/a/b"; a v1 line has to list
    // memory.
    if (v2 ? line.substr(0, first) == "0" && controllers.empty() : Contains(controllers, "memory")) {
      return line.substr(second + 1);
    }
  }
  return std::nullopt;
}

// "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
std::optional<velkutra::platform::Hierarchy> Reference(const std::string& root, std::string_view cgroupFile,
                                                      std::string_view mountinfo, bool v2) {
  const auto groupPath = ReferenceGroupPath(cgroupFile, v2);
  if (!groupPath) return std::nullopt;
  for (const std::string_view line : Split(mountinfo, '\n')) {
    std::vector<std::string_view> words;
    for (const std::string_view word : Split(line, ' ')) {
      if (!word.empty()) words.push_back(word);
    }
    // The number of optional words varies, so the "-" is searched for, but only after the six
    // fixed words. Three more words have to follow it.
    std::size_t separator = 6;
    while (separator < words.size() && words[separator] != "-") ++separator;
    if (separator + 3 >= words.size()) continue;
    // The v1 hierarchies share the type "cgroup"; the super options tell which one carries memory.
    const bool match = v2 ? words[separator + 1] == "cgroup2"
                          : words[separator + 1] == "cgroup" && Contains(words[separator + 3], "memory");
    if (!match) continue;
    const std::string_view mountRoot = words[3];
    std::string relative(*groupPath);
    // Root "/a" covers "/a" and "/a/b" but not "/ab". The sizes are compared before the character
    // after the root is read, as equal sizes leave none.
    const bool below = groupPath->starts_with(mountRoot) &&
                       (mountRoot.ends_with('/') || groupPath->size() == mountRoot.size() ||
                        (*groupPath)[mountRoot.size()] == '/');
    if (mountRoot != "/" && below) relative.erase(0, mountRoot.size());
    // The path "/" becomes empty here, so the group's folder is the mount point with no slash
    // added; the final check compares exact strings.
    if (relative.ends_with('/')) relative.pop_back();
    if (!relative.empty() && !relative.starts_with('/')) relative.insert(0, "/");
    const std::string mountPoint = root + std::string(words[4]);
    // With an error code, exists() returns false instead of throwing, for instance on a name too
    // long for the file system, and the mount point is used.
    std::error_code error;
    const bool found = std::filesystem::exists(mountPoint + relative + (v2 ? "/cgroup.controllers" : "/memory.stat"), error);
    // The first matching mount settles the answer, even when the group's folder is not found under
    // it.
    return velkutra::platform::Hierarchy{mountPoint, found ? mountPoint + relative : mountPoint};
  }
  return std::nullopt;
}

}  // namespace
}  // namespace velkutra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkutra::fuzz;
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  // Tested on the raw input, before anything is looked up; -1 tells libFuzzer to keep the input
  // out of the corpus.
  if (whole.find("..") != std::string_view::npos) return -1;
  // Built once per process and shared by all inputs. On v1 the folder a/b has no file, so that the
  // fallback is reached too.
  static const bool tree = [] {
    for (const char* file : {"/sys/fs/cgroup/cgroup.controllers", "/sys/fs/cgroup/a/cgroup.controllers",
                             "/sys/fs/cgroup/a/b/cgroup.controllers", "/sys/fs/cgroup/memory/memory.stat",
                             "/sys/fs/cgroup/memory/a/memory.stat"}) {
      ScratchRoot().Write(file, "");
    }
    return true;
  }();
  (void)tree;
  FuzzedDataProvider input(data, size);
  const bool v2 = input.ConsumeBool();
  // Ends at 400 characters or at a backslash followed by another character; what remains is the
  // mountinfo text.
  const std::string cgroupFile = input.ConsumeRandomLengthString(400);
  const std::string mountinfo = input.ConsumeRemainingBytesAsString();
  const std::string root = ScratchRoot().Path();
  const auto found = velkutra::platform::FindGroup(root, cgroupFile, mountinfo, v2);
  const auto expected = Reference(root, cgroupFile, mountinfo, v2);
  const auto show = [](const auto& hierarchy) {
    return hierarchy ? hierarchy->mountPoint + " | " + hierarchy->groupDir : std::string("none");
  };
  // Equal presence is tested first, so expected is only dereferenced when it holds a value.
  Check(found.has_value() == expected.has_value() &&
            (!found || (found->mountPoint == expected->mountPoint && found->groupDir == expected->groupDir)),
        "the group found is the reference's", show(found) + ", expected " + show(expected));
  return 0;
}
