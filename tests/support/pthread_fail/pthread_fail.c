/* Thread-creation exhaustion on demand, for the resource-exhaustion tests of the PAM modules:
 * preloaded, it makes every N-th pthread_create of the process (N from QK_PTHREAD_FAIL_EVERY,
 * counting from the first call) fail with EAGAIN, as the kernel does when a thread limit is
 * reached. With QK_PTHREAD_FAIL_LOG naming a file, it appends one line per call there:
 * "<call number> ok" or "<call number> EAGAIN". Unset or 0: every call passes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_ulong calls;

static unsigned long every(void) {
  const char* text = getenv("QK_PTHREAD_FAIL_EVERY");
  return text != NULL ? strtoul(text, NULL, 10) : 0;
}

static void record(unsigned long call, int failed) {
  const char* path = getenv("QK_PTHREAD_FAIL_LOG");
  if (path == NULL || *path == '\0') return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[64];
  const int n = snprintf(line, sizeof line, "%lu %s\n", call, failed ? "EAGAIN" : "ok");
  if (n > 0) {
    const ssize_t written = write(fd, line, (size_t)n);
    (void)written;
  }
  close(fd);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static _Atomic(create_fn) real = NULL;
  create_fn next = atomic_load(&real);
  if (next == NULL) {
    next = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    atomic_store(&real, next);
  }
  const unsigned long call = atomic_fetch_add(&calls, 1) + 1;
  const unsigned long n = every();
  if (n != 0 && call % n == 0) {
    record(call, 1);
    return EAGAIN;
  }
  record(call, 0);
  return next(thread, attr, start, arg);
}
