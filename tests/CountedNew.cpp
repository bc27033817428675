/*
 * Backs global new and delete with malloc and free, counting allocations while the switch is on.
 */
#include "CountedNew.h"

#include <cstdlib>
#include <new>

namespace {

bool counting = false;
long counted = 0;
long failAt = 0;
bool failed = false;

}  // namespace

namespace velkutra::testing {

void StartCountingNew(long failAtAllocation) {
  counted = 0;
  failAt = failAtAllocation;
  failed = false;
  counting = true;
}

void StopCountingNew() { counting = false; }
long CountedNews() { return counted; }
bool FailedNew() { return failed; }

}  // namespace velkutra::testing

void* operator new(std::size_t size) {
  // Counting precedes the comparison, so 0 never matches; with failAt 2, the second allocation
  // throws and the third succeeds.
  if (counting && ++counted == failAt) {
    failed = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would pass for exhaustion.
  if (void* const memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
