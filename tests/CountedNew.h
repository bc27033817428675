// The test program's own operator new, which counts the allocations made
// between Start and Stop and can fail one of them, as a system that refuses
// memory would: with std::bad_alloc.
#pragma once

namespace velkutra::testing {

// Counts from here; the failAt-th allocation counted (from 1) throws, none where 0.
void StartCountingNew(long failAt = 0);
void StopCountingNew();
long CountedNews();
// Whether the allocation to fail was reached (and thrown).
bool FailedNew();

}  // namespace velkutra::testing
