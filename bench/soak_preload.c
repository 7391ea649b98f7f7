// Preloaded into the sanitizer build by soak.sh, for two things the server has no way to do.
//
// The leak check: the server ends on every path with _Exit, which skips the check LeakSanitizer
// makes at exit. On SIGTERM this library runs the check in the live process instead, where every
// thread's stack and registers still count as roots, so only memory that nothing can reach is
// reported, and exits with 0, or 23 when the check found leaks.
//
// The heap in use: on SIGUSR2 it writes the bytes the program has allocated and not freed (the
// sanitizer's quarantine and caches left out) and the allocator's heap size, as one line
// "ALLOCATED HEAP", to the file SOAK_HEAP_FILE names (written aside, then renamed into place).
//
// Both signals are blocked in every thread (the mask is set before main and inherited by the
// server's threads) and taken by a thread of this library, so neither interrupts the server.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sanitizer/lsan_interface.h>

size_t __sanitizer_get_current_allocated_bytes(void);
size_t __sanitizer_get_heap_size(void);

static sigset_t handled;

static void write_heap_figures(void) {
  const char* path = getenv("SOAK_HEAP_FILE");
  if (!path) return;
  char aside[4096];
  snprintf(aside, sizeof aside, "%s.new", path);
  FILE* out = fopen(aside, "w");
  if (!out) return;
  fprintf(out, "%zu %zu\n", __sanitizer_get_current_allocated_bytes(),
          __sanitizer_get_heap_size());
  if (fclose(out) == 0) rename(aside, path);
}

static void* take_signals(void* unused) {
  (void)unused;
  for (;;) {
    int signal_number;
    if (sigwait(&handled, &signal_number) != 0) continue;
    if (signal_number == SIGTERM) _exit(__lsan_do_recoverable_leak_check() ? 23 : 0);
    write_heap_figures();
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &handled, NULL);
  pthread_t thread;
  pthread_create(&thread, NULL, take_signals, NULL);
}
