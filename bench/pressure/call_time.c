// LD_PRELOAD shim for the pressure probe: adds the wall-clock time a process
// spends in mmap, munmap, mprotect and madvise to a counter in a file that
// the probe reads while the process runs. That is what the program itself
// can measure around its memory calls, without changing it.
// Raw system calls: dlsym may map memory, which would come back here.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct Counter {
  _Atomic unsigned long long nanoseconds;
  _Atomic unsigned long long calls;
};

static struct Counter* counter;

__attribute__((constructor)) static void Open(void) {
  const char* path = getenv("CALL_TIME_FILE");
  if (!path) return;
  const int descriptor = (int)syscall(SYS_open, path, O_RDWR | O_CLOEXEC);
  if (descriptor < 0) return;
  void* shared = (void*)syscall(SYS_mmap, 0, sizeof(struct Counter), PROT_READ | PROT_WRITE, MAP_SHARED,
                                descriptor, 0);
  syscall(SYS_close, descriptor);
  if (shared != MAP_FAILED) counter = shared;
}

static unsigned long long Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
}

static long Timed(long number, long a, long b, long c, long d, long e, long f) {
  const unsigned long long start = Now();
  const long result = syscall(number, a, b, c, d, e, f);
  if (counter) {
    atomic_fetch_add(&counter->nanoseconds, Now() - start);
    atomic_fetch_add(&counter->calls, 1);
  }
  return result;
}

void* mmap(void* at, size_t length, int protection, int flags, int descriptor, off_t offset) {
  return (void*)Timed(SYS_mmap, (long)at, (long)length, protection, flags, descriptor, (long)offset);
}
void* mmap64(void* at, size_t length, int protection, int flags, int descriptor, off_t offset)
    __attribute__((alias("mmap")));
int munmap(void* at, size_t length) { return (int)Timed(SYS_munmap, (long)at, (long)length, 0, 0, 0, 0); }
int mprotect(void* at, size_t length, int protection) {
  return (int)Timed(SYS_mprotect, (long)at, (long)length, protection, 0, 0, 0);
}
int madvise(void* at, size_t length, int advice) {
  return (int)Timed(SYS_madvise, (long)at, (long)length, advice, 0, 0, 0);
}
