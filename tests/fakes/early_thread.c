// A shared library that starts a thread from its initialiser, as some libraries loaded with the
// host do (WebKitGTK's JavaScript engine): the thread exists before `main`, with every signal
// unblocked, and sleeps until the process ends. Preloaded into the host, it makes sure that a
// process-directed quit signal can land in a thread the host never started.
#include <pthread.h>
#include <unistd.h>

static void* idle(void* arg) {
  (void)arg;
  for (;;) pause();
  return 0;
}

__attribute__((constructor)) static void startEarlyThread(void) {
  pthread_t t;
  if (pthread_create(&t, 0, idle, 0) == 0) pthread_detach(t);
}
