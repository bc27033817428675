// The kernel's commit limit under strict overcommit (vm.overcommit_memory=2):
// there a private writable mapping is refused once the memory committed would
// pass CommitLimit, whatever memory is free, so one program that takes the
// whole headroom gets someone else's allocation refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkutra::platform {

// Whether the text of /proc/sys/vm/overcommit_memory says strict overcommit.
bool IsStrictOvercommit(std::string_view overcommitMemory);

// CommitLimit − Committed_AS, in bytes, from the lines of /proc/meminfo
// taken one by one, allocating nothing; 0 where more is committed than the limit.
class CommitHeadroomCount {
 public:
  void Add(std::string_view line);
  // Nothing until both figures have been seen.
  std::optional<std::uint64_t> Bytes() const;

 private:
  std::optional<std::uint64_t> limit_;
  std::optional<std::uint64_t> committed_;
};

// The same over /proc/meminfo text.
std::optional<std::uint64_t> CommitHeadroom(std::string_view meminfo);

// Blocks of blockSize that may still be committed while a tenth of the
// headroom the run began with stays for everyone else. The tenth is fixed:
// a tenth of each new look's headroom would shrink as the run grows, until
// the run had taken it all.
std::int64_t BlocksAboveCommitReserve(std::uint64_t headroomNow, std::uint64_t headroomAtStart,
                                      std::uint64_t blockSize);

}  // namespace velkutra::platform
