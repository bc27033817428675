#include "platform/linux/Collapse.h"

#include <cerrno>

#include "platform/linux/KernelFiles.h"

namespace velkutra::platform {

std::string SelectedChoice(const std::string& path) {
  const auto text = ReadFile(path);
  if (!text) return "";
  const std::size_t open = text->find('[');
  const std::size_t close = text->find(']', open);
  if (open == std::string::npos || close == std::string::npos) return "";
  return text->substr(open + 1, close - open - 1);
}

bool FaultCompacts(const std::string& root) {
  const std::string thp = root + "/sys/kernel/mm/transparent_hugepage/";
  // Since 6.8 each size has its own setting; "inherit" follows the top level.
  std::string enabled = SelectedChoice(thp + "hugepages-2048kB/enabled");
  if (enabled.empty() || enabled == "inherit") enabled = SelectedChoice(thp + "enabled");
  if (enabled != "always" && enabled != "madvise") return false;
  const std::string defrag = SelectedChoice(thp + "defrag");
  return defrag == "always" || defrag == "madvise" || defrag == "defer+madvise";
}

HugePageWay ChooseHugePageWay(const std::string& root) {
  return FaultCompacts(root) ? HugePageWay::FaultThenCollapse : HugePageWay::TouchThenCollapse;
}

Collapser::Collapser(Advise advise) : advise_(advise) {}

bool Collapser::Collapse(void* start, std::size_t length) {
  for (int attempt = 0; attempt < 2 && !stopped_; ++attempt) {
    if (advise_(start, length, kCollapse) == 0) {
      ++collapsed_;
      return true;
    }
    const int error = errno;
    if (error == EAGAIN) continue;
    stopped_ = error == EINVAL || error == ENOMEM || error == EBUSY;
    return false;
  }
  return false;
}

}  // namespace velkutra::platform
