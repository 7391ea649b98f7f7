// Preloaded into the sanitizer build by soak.sh. The server ends on every path with _Exit,
// which skips the leak check that LeakSanitizer runs at exit; so this library blocks SIGTERM in
// every thread (the mask is set before main and inherited by the server's threads) and waits for
// it on a thread of its own. On SIGTERM it runs the leak check in the live process, where every
// thread's stack and registers still count as roots, so only memory that nothing can reach is
// reported, and exits with 0, or 23 when the check found leaks.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sanitizer/lsan_interface.h>

static sigset_t term;

static void* wait_for_term(void* unused) {
  (void)unused;
  int signal_number;
  sigwait(&term, &signal_number);
  _exit(__lsan_do_recoverable_leak_check() ? 23 : 0);
}

__attribute__((constructor)) static void start(void) {
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, NULL);
  pthread_t thread;
  pthread_create(&thread, NULL, wait_for_term, NULL);
}
