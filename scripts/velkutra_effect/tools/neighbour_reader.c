/* A neighbour with a hot set of files in the page cache: it reads 4 KiB at
 * random page-aligned offsets across all of them (O_RDONLY, pread) as fast
 * as it can, and every INTERVAL_MS prints one line of what it saw:
 *
 *     T <CLOCK_MONOTONIC s> <reads> <slow reads> <bucket>:<count> ...
 *
 * A read is slow past SLOW_NS. The buckets are of the read's latency in ns,
 * eight to each power of two (bucket_of), so a percentile taken from them is
 * within an eighth. It writes the first line at once, so whoever started it
 * knows it has opened every file, and the last one on SIGTERM or SIGINT. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { PAGE = 4096, BUCKETS = 8 * 62, MAX_FILES = 64 };
static const uint64_t SLOW_NS = 200000;

static volatile sig_atomic_t stopping;

static void stop(int signal_number) { (void)signal_number; stopping = 1; }

static uint64_t now_ns(void) {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return (uint64_t)time.tv_sec * 1000000000u + (uint64_t)time.tv_nsec;
}

/* Eight buckets per power of two: below 8 ns one per ns, then the top bit and the three below it. */
static unsigned bucket_of(uint64_t ns) {
  if (ns < 8) return (unsigned)ns;
  const unsigned top = 63u - (unsigned)__builtin_clzll(ns);
  const unsigned bucket = 8u * (top - 2u) + (unsigned)((ns >> (top - 3u)) & 7u);
  return bucket < BUCKETS ? bucket : BUCKETS - 1;
}

static uint64_t next_random(uint64_t *state) { /* xorshift64* */
  *state ^= *state >> 12;
  *state ^= *state << 25;
  *state ^= *state >> 27;
  return *state * 2685821657736338717ull;
}

struct interval {
  uint64_t reads, slow, counts[BUCKETS];
};

static void report(struct interval *seen, uint64_t at_ns) {
  printf("T %.6f %llu %llu", (double)at_ns / 1e9, (unsigned long long)seen->reads, (unsigned long long)seen->slow);
  for (unsigned bucket = 0; bucket < BUCKETS; ++bucket)
    if (seen->counts[bucket]) printf(" %u:%llu", bucket, (unsigned long long)seen->counts[bucket]);
  printf("\n");
  fflush(stdout);
  *seen = (struct interval){0};
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: neighbour_reader INTERVAL_MS FILE...\n");
    return 2;
  }
  const uint64_t interval_ns = strtoull(argv[1], NULL, 10) * 1000000u;
  int files[MAX_FILES];
  uint64_t first_page[MAX_FILES + 1];
  int count = 0;
  first_page[0] = 0;
  for (int index = 2; index < argc && count < MAX_FILES; ++index, ++count) {
    struct stat status;
    files[count] = open(argv[index], O_RDONLY);
    if (files[count] < 0 || fstat(files[count], &status) != 0 || status.st_size < PAGE) {
      perror(argv[index]);
      return 1;
    }
    first_page[count + 1] = first_page[count] + (uint64_t)status.st_size / PAGE;
  }
  signal(SIGTERM, stop);
  signal(SIGINT, stop);
  static struct interval seen;
  static char buffer[PAGE];
  uint64_t random_state = (uint64_t)getpid() * 0x9E3779B97F4A7C15ull | 1u;
  uint64_t reported = now_ns();
  report(&seen, reported);
  while (!stopping) {
    const uint64_t page = next_random(&random_state) % first_page[count];
    int file = 0;
    while (page >= first_page[file + 1]) ++file;
    const uint64_t started = now_ns();
    if (pread(files[file], buffer, PAGE, (off_t)((page - first_page[file]) * PAGE)) != PAGE) {
      perror("pread");
      return 1;
    }
    const uint64_t ended = now_ns(), took = ended - started;
    ++seen.reads;
    seen.slow += took > SLOW_NS;
    ++seen.counts[bucket_of(took)];
    if (ended - reported >= interval_ns) report(&seen, reported = ended);
  }
  report(&seen, now_ns());
  return 0;
}
