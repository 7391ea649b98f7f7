// A preload library that counts heap allocations. On SIGUSR2 it appends the count so far to
// the file named by ALLOC_COUNT_FILE, so a script can read the count before and after a fixed
// number of requests without stopping the process. C++'s operator new is counted by itself:
// an allocator that replaces it does not go through malloc, and the standard one, which does,
// is then counted once.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_ulong allocations;
static __thread int inside_operator_new;

static void count_one(void) {
  if (!inside_operator_new) atomic_fetch_add(&allocations, 1);
}
static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static int (*real_posix_memalign)(void**, size_t, size_t);
static void* (*real_aligned_alloc)(size_t, size_t);

// dlsym itself may call calloc before real_calloc is known; it is served from here.
static char bootstrap[4096];
static size_t bootstrap_used;

static void report(int signal_number) {
  (void)signal_number;
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (!path) return;
  char digits[32];
  int at = sizeof digits;
  digits[--at] = '\n';
  unsigned long n = atomic_load(&allocations);
  do {
    digits[--at] = (char)('0' + n % 10);
    n /= 10;
  } while (n);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, digits + at, sizeof digits - at);
  (void)ignored;
  close(fd);
}

__attribute__((constructor)) static void start(void) {
  real_malloc = dlsym(RTLD_NEXT, "malloc");
  real_calloc = dlsym(RTLD_NEXT, "calloc");
  real_realloc = dlsym(RTLD_NEXT, "realloc");
  real_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
  real_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = report;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &action, NULL);
}

void* malloc(size_t size) {
  if (!real_malloc) start();
  count_one();
  return real_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (!real_calloc) {
    size_t total = (count * size + 15) & ~(size_t)15;
    if (bootstrap_used + total > sizeof bootstrap) return NULL;
    void* p = bootstrap + bootstrap_used;
    bootstrap_used += total;
    return p;
  }
  count_one();
  return real_calloc(count, size);
}

void* realloc(void* p, size_t size) {
  if (!real_realloc) start();
  count_one();
  return real_realloc(p, size);
}

void free(void* p) {
  static void (*real_free)(void*);
  if ((char*)p >= bootstrap && (char*)p < bootstrap + sizeof bootstrap) return;
  if (!real_free) real_free = dlsym(RTLD_NEXT, "free");
  real_free(p);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (!real_posix_memalign) start();
  count_one();
  return real_posix_memalign(out, alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (!real_aligned_alloc) start();
  count_one();
  return real_aligned_alloc(alignment, size);
}

// operator new in its forms (plain and array, each also nothrow and aligned), by mangled name.
#define COUNTED_NEW(symbol, params, args)                   \
  void* symbol params {                                     \
    static void* (*real) params;                            \
    if (!real) real = dlsym(RTLD_NEXT, #symbol);            \
    count_one();                                            \
    ++inside_operator_new;                                  \
    void* p = real args;                                    \
    --inside_operator_new;                                  \
    return p;                                               \
  }

COUNTED_NEW(_Znwm, (size_t size), (size))
COUNTED_NEW(_Znam, (size_t size), (size))
COUNTED_NEW(_ZnwmRKSt9nothrow_t, (size_t size, const void* tag), (size, tag))
COUNTED_NEW(_ZnamRKSt9nothrow_t, (size_t size, const void* tag), (size, tag))
COUNTED_NEW(_ZnwmSt11align_val_t, (size_t size, size_t align), (size, align))
COUNTED_NEW(_ZnamSt11align_val_t, (size_t size, size_t align), (size, align))
COUNTED_NEW(_ZnwmSt11align_val_tRKSt9nothrow_t, (size_t size, size_t align, const void* tag),
            (size, align, tag))
COUNTED_NEW(_ZnamSt11align_val_tRKSt9nothrow_t, (size_t size, size_t align, const void* tag),
            (size, align, tag))
