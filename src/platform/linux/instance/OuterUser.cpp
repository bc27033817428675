/*
 * Translates a user ID by the first line of a uid_map that covers it, from given text or from the
 * process's own map, and falls back to the ID unchanged.
 */
#include "platform/linux/instance/OuterUser.h"

#include <unistd.h>

#include <optional>

#include "platform/linux/KernelFiles.h"

namespace velkutra::platform {
namespace {

// "inside outside count": the IDs [inside, inside + count) are outside + (ID - inside) one namespace out.
std::optional<uid_t> MapLine(uid_t uid, std::string_view line) {
  const auto inside = ParseNumber(TakeWord(line));
  const auto outside = ParseNumber(TakeWord(line));
  const auto count = ParseNumber(TakeWord(line));
  // The lower bound is tested first, so the unsigned subtraction cannot wrap. With "0 1000 1", ID
  // 0 becomes 1000, and ID 1 is not covered because 1 - 0 >= 1.
  if (!inside || !outside || !count || uid < *inside || uid - *inside >= *count) return std::nullopt;
  return static_cast<uid_t>(*outside + (uid - *inside));
}

}  // namespace

uid_t OuterUid(uid_t uid, std::string_view uidMap) {
  for (const std::string_view line : SplitLines(uidMap)) {
    if (const auto outer = MapLine(uid, line)) return *outer;
  }
  return uid;
}

uid_t LockOwnerUid() {
  const uid_t uid = geteuid();
  FileLines map("/proc/self/uid_map");
  while (const auto line = map.Next()) {
    if (const auto outer = MapLine(uid, *line)) return *outer;
  }
  return uid;
}

}  // namespace velkutra::platform
