// The files of the process's memory control groups, read as the program
// reads them from a fixed scratch tree (a v2 group /a/b and the v1 memory
// group /a/b), each file's text from the input: the memory the process can
// have is MemTotal lowered to the smallest limit below it (on v2, the lower of
// memory.max and memory.high at each level), what is available never
// exceeds it nor the room left under any limit, and no figure wraps.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "KernelText.h"
#include "platform/linux/memory/MemoryStatus.h"

namespace velkutra::fuzz {
namespace {

constexpr const char* kV2Levels[] = {"/sys/fs/cgroup/unified/a/b", "/sys/fs/cgroup/unified/a"};
constexpr const char* kV1Levels[] = {"/sys/fs/cgroup/memory/a/b", "/sys/fs/cgroup/memory/a", "/sys/fs/cgroup/memory"};

// What the groups allow, worked out in signed 128 bits.
struct Allowance {
  std::optional<std::uint64_t> limit;  // the smallest limit, and the usage of its group
  std::uint64_t usage = 0;
  std::optional<Wide> room;

  // v1's hierarchical limit is reported by every group below the one that
  // sets it: on a tie the higher group, read later, is where it applies.
  void Add(std::uint64_t groupLimit, std::uint64_t groupUsage, std::uint64_t reclaimable, bool inherited = false) {
    if (groupLimit == UINT64_MAX) return;
    if (!limit || groupLimit < *limit || (inherited && groupLimit == *limit)) {
      limit = groupLimit;
      usage = groupUsage;
    }
    __extension__ typedef __int128 Signed;
    const Signed used = std::max<Signed>(0, static_cast<Signed>(groupUsage) - static_cast<Signed>(reclaimable));
    const Signed left = std::max<Signed>(0, static_cast<Signed>(groupLimit) - used);
    room = std::min(room.value_or(kMax64), static_cast<Wide>(left));
  }
};

std::string Write(FuzzedDataProvider& input, const std::string& file) {
  std::string text = input.ConsumeRandomLengthString(200);
  ScratchRoot().Write(file, text);
  return text;
}

}  // namespace
}  // namespace velkutra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkutra::fuzz;
  using namespace velkutra::platform;
  static const bool tree = [] {
    const auto& root = ScratchRoot();
    root.Write("/proc/self/cgroup", "4:memory:/a/b\n0::/a/b\n");
    root.Write("/proc/self/mountinfo",
               "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
               "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n");
    root.Write(std::string(kV2Levels[0]) + "/cgroup.controllers", "memory\n");
    return true;
  }();
  (void)tree;
  FuzzedDataProvider input(data, size);
  const auto total = input.ConsumeIntegral<std::uint64_t>();
  const auto available = input.ConsumeIntegral<std::uint64_t>();
  ScratchRoot().Write("/proc/meminfo",
                      "MemTotal: " + std::to_string(total) + "\nMemAvailable: " + std::to_string(available) + "\n");
  Allowance expected;
  // A level whose limit the machine cannot reach binds nothing: a run keeps no file of it.
  const std::uint64_t reach = total > 0 ? total : UINT64_MAX;
  for (const std::string level : kV2Levels) {
    const auto max = ReferenceNumberFile(Write(input, level + "/memory.max"));
    const auto usage = ReferenceNumberFile(Write(input, level + "/memory.current"));
    const auto stat = Write(input, level + "/memory.stat");
    // memory.high binds where it is below memory.max; an unreadable one leaves memory.max.
    const auto high = ReferenceNumberFile(Write(input, level + "/memory.high"));
    const auto limit = max && high ? std::min(*max, *high) : max;
    if (limit && usage && *limit < reach) {
      expected.Add(*limit, *usage, ReferenceField(stat, "inactive_file").value_or(0));
    }
  }
  for (const std::string level : kV1Levels) {
    const auto stat = Write(input, level + "/memory.stat");
    const auto usage = ReferenceNumberFile(Write(input, level + "/memory.usage_in_bytes"));
    const auto limit = ReferenceField(stat, "hierarchical_memory_limit");
    if (limit && usage && *limit < reach) {
      expected.Add(*limit, *usage, ReferenceField(stat, "total_inactive_file").value_or(0), true);
    }
  }

  const std::string root = ScratchRoot().Path();
  const MemoryStatus status = ReadMemoryStatus(root);
  const std::uint64_t expectedTotal = std::min(total, expected.limit.value_or(UINT64_MAX));
  const auto expectedAvailable =
      static_cast<std::uint64_t>(std::min<Wide>({available, expected.room.value_or(kMax64), expectedTotal}));
  Check(status.availPhys <= status.totalPhys, "available is never more than the total");
  Check(status.totalPhys == expectedTotal, "the total is MemTotal lowered to the smallest limit",
        std::to_string(status.totalPhys) + ", expected " + std::to_string(expectedTotal));
  Check(status.availPhys == expectedAvailable, "available is the least room left",
        std::to_string(status.availPhys) + ", expected " + std::to_string(expectedAvailable));

  const auto group = ReadMemoryGroup(root, total);
  const bool binds = expected.limit && *expected.limit < total;
  Check(group.has_value() == binds, "a group is reported where its limit is below the machine's memory");
  if (group) {
    Check(group->limit == *expected.limit && group->usage == expected.usage, "the smallest limit and its usage",
          std::to_string(group->limit) + " " + std::to_string(group->usage));
  }
  return 0;
}
