// A seam for the calls that back a run's pairs (madvise's) under which every
// fault falls back to 4 KiB pages, as where the huge-page settings let no
// fault compact, or free memory has no 2 MiB: the system's settings stay.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>

namespace velkutra::testing {

inline int FaultsFallBack(void* start, std::size_t length, int advice) {
  if (advice != MADV_POPULATE_WRITE) return madvise(start, length, advice);
  // Not advised for huge pages while it is populated: the faults take 4 KiB pages.
  madvise(start, length, MADV_NOHUGEPAGE);
  const int result = madvise(start, length, advice);
  const int error = errno;
  madvise(start, length, MADV_HUGEPAGE);
  errno = error;
  return result;
}

}  // namespace velkutra::testing
