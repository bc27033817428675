// Which pages of a range the kernel backs now, from mincore.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

namespace velkutra::testing {

// 1: every page of the range resident; 0: none; -1: some; -2: not mapped at all.
inline int Residency(const void* start, std::size_t length) {
  std::vector<unsigned char> pages(length / static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  if (mincore(const_cast<void*>(start), length, pages.data()) != 0) return errno == ENOMEM ? -2 : -3;
  const auto resident = std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
  return resident == 0 ? 0 : resident == static_cast<std::ptrdiff_t>(pages.size()) ? 1 : -1;
}

}  // namespace velkutra::testing
