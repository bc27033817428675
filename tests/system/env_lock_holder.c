/* Preloaded into the program by a test: a second thread of the program that
 * is inside setenv, holding the C library's lock of the environment, when
 * the program forks, as any thread setting a variable may be; it goes on in
 * the parent just after. It goes in when the program first makes a pipe (the
 * box's, just before its fork). In the child that lock stays held for ever: a
 * child that sets a variable before it runs a fresh image waits for good. The
 * thread starts only where the test asks for it, and not again in a fresh
 * image of the program started by it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>

static pthread_mutex_t state = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int going, holding, forked;
static pthread_t holder;
static volatile int armed;

/* malloc as setenv calls it with its lock held: the holder's stops there
 * until the program has forked. The next malloc is the C library's, or a
 * sanitizer's; dlsym's own allocations while it is looked up come from a
 * small static pool. */
static void *(*next_malloc)(size_t);
static char pool[4096];
static size_t pooled;

void *malloc(size_t size) {
  if (next_malloc == NULL) {
    static int looking;
    if (looking) {
      void *block = pool + pooled;
      pooled += (size + 15) & ~(size_t)15;
      return pooled <= sizeof pool ? block : NULL;
    }
    looking = 1;
    next_malloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
    looking = 0;
  }
  if (armed && pthread_equal(pthread_self(), holder)) {
    armed = 0;
    pthread_mutex_lock(&state);
    holding = 1;
    pthread_cond_broadcast(&changed);
    while (!forked) pthread_cond_wait(&changed, &state);
    pthread_mutex_unlock(&state);
  }
  return next_malloc(size);
}

static void note_the_fork(void) {
  pthread_mutex_lock(&state);
  forked = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&state);
}

int pipe2(int ends[2], int flags) {
  static int (*next_pipe2)(int[2], int);
  if (next_pipe2 == NULL) next_pipe2 = (int (*)(int[2], int))dlsym(RTLD_NEXT, "pipe2");
  pthread_mutex_lock(&state);
  going = 1;
  pthread_cond_broadcast(&changed);
  while (!holding) pthread_cond_wait(&changed, &state);
  pthread_mutex_unlock(&state);
  return next_pipe2(ends, flags);
}

static void *set_a_variable(void *unused) {
  (void)unused;
  pthread_mutex_lock(&state);
  while (!going) pthread_cond_wait(&changed, &state);
  pthread_mutex_unlock(&state);
  armed = 1;
  setenv("VELKUTRA_TEST_SET_BY_A_THREAD", "a value long enough to be allocated", 1);
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  if (getenv("VELKUTRA_TEST_HOLD_ENVIRONMENT") == NULL) return;
  unsetenv("VELKUTRA_TEST_HOLD_ENVIRONMENT");
  pthread_atfork(NULL, note_the_fork, NULL);
  if (pthread_create(&holder, NULL, set_a_variable, NULL) != 0) abort();
  pthread_detach(holder);
}
