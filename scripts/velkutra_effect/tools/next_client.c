/* The program that starts after a run: it maps MIB MiB advised for huge
 * pages, writes each 4 KiB page once (its start-up; each page's first word
 * is the next page of a random cycle through all of them), then follows the
 * cycle, one access per page, so that each access is likely a miss of the
 * TLB. It prints one line:
 *
 *     huge_kib=<AnonHugePages of the region> touch_ms=<start-up> ns_per_access=<mean>
 */
#define _GNU_SOURCE
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

enum { PAGE = 4096, WORDS_PER_PAGE = PAGE / sizeof(uint64_t) };
static const uint64_t HUGE_PAGE = 2u << 20;

static double now_ms(void) {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return (double)time.tv_sec * 1e3 + (double)time.tv_nsec / 1e6;
}

/* A cyclic permutation (Sattolo's shuffle): following next from any page visits every page once. */
static uint32_t *random_cycle(uint32_t pages) {
  uint32_t *order = malloc(pages * sizeof *order), *next = malloc(pages * sizeof *next);
  if (!order || !next) return NULL;
  for (uint32_t page = 0; page < pages; ++page) order[page] = page;
  uint64_t state = 0x2545F4914F6CDD1Dull;
  for (uint32_t left = pages - 1; left > 0; --left) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    const uint32_t other = (uint32_t)(state % left);
    const uint32_t held = order[left];
    order[left] = order[other], order[other] = held;
  }
  for (uint32_t page = 0; page < pages; ++page) next[order[page]] = order[(page + 1) % pages];
  free(order);
  return next;
}

/* AnonHugePages of the mapping that holds address, in KiB, from /proc/self/smaps. */
static long huge_kib_at(uintptr_t address) {
  FILE *smaps = fopen("/proc/self/smaps", "r");
  if (!smaps) return -1;
  char line[512];
  int inside = 0;
  long huge = -1;
  while (fgets(line, sizeof line, smaps)) {
    uintptr_t start, end;
    long kib;
    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &start, &end) == 2 && strchr(line, '-') < strchr(line, ' '))
      inside = start <= address && address < end;
    else if (inside && sscanf(line, "AnonHugePages: %ld kB", &kib) == 1)
      huge = kib, inside = 0;
  }
  fclose(smaps);
  return huge;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: next_client MIB\n");
    return 2;
  }
  const uint64_t size = strtoull(argv[1], NULL, 10) << 20;
  const uint32_t pages = (uint32_t)(size / PAGE);
  uint32_t *next = random_cycle(pages);
  char *mapped = mmap(NULL, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (!next || mapped == MAP_FAILED) {
    perror("next_client");
    return 1;
  }
  /* From a 2 MiB boundary, so that every 2 MiB of it can be a huge page. */
  uint64_t *region = (uint64_t *)(mapped + (-(uintptr_t)mapped & (HUGE_PAGE - 1)));
  madvise(region, size, MADV_HUGEPAGE);
  const double started = now_ms();
  for (uint32_t page = 0; page < pages; ++page) region[(uint64_t)page * WORDS_PER_PAGE] = next[page];
  const double touched = now_ms();
  free(next);
  const long huge_kib = huge_kib_at((uintptr_t)region);
  uint64_t page = 0;
  for (uint32_t step = 0; step < pages; ++step) page = region[page * WORDS_PER_PAGE];
  const double followed = now_ms();
  printf("huge_kib=%ld touch_ms=%.1f ns_per_access=%.1f end=%" PRIu64 "\n", huge_kib, touched - started,
         (followed - touched) * 1e6 / pages, page);
  return 0;
}
