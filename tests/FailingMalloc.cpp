/*
 * Defines the C allocation functions for the whole program: each request passes through Refuse,
 * which either turns it into a null result or lets it go on to glibc. The aligned variants all go
 * through memalign, so a refused call counts once.
 */
#include "FailingMalloc.h"

#include <cerrno>
#include <cstddef>

// glibc's own allocator under its exported names: the replacements below
// hand every allocation they do not refuse to it.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* memory);
}

namespace {

// Per thread, so Disarm must run on the thread that armed.
thread_local bool armed = false;
thread_local long refused = 0;

bool Refuse() {
  if (!armed) return false;
  ++refused;
  errno = ENOMEM;
  return true;
}

}  // namespace

namespace velkutra::testing {

void ArmFailingMalloc() {
  refused = 0;
  armed = true;
}

long DisarmFailingMalloc() {
  armed = false;
  return refused;
}

}  // namespace velkutra::testing

extern "C" {

void* malloc(std::size_t size) { return Refuse() ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) { return Refuse() ? nullptr : __libc_calloc(count, size); }
// A refused realloc leaves the old block allocated and still the caller's.
void* realloc(void* memory, std::size_t size) { return Refuse() ? nullptr : __libc_realloc(memory, size); }
void* memalign(std::size_t alignment, std::size_t size) {
  return Refuse() ? nullptr : __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
void* valloc(std::size_t size) { return memalign(4096, size); }
// Rounds up to whole 4096-byte pages: 5000 becomes 8192.
void* pvalloc(std::size_t size) { return memalign(4096, (size + 4095) & ~std::size_t{4095}); }
int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
  void* const block = memalign(alignment, size);
  // The error is the return value; *memory stays unwritten.
  if (block == nullptr) return ENOMEM;
  *memory = block;
  return 0;
}
// Never refused, so blocks can be given back while armed.
void free(void* memory) { __libc_free(memory); }

}  // extern "C"
