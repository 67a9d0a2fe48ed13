/* Counts the PBKDF2 derivations of a process and forwards each call to libcrypto unchanged:
 * SQLCipher's and the store key cache's, both PKCS5_PBKDF2_HMAC calls.
 *
 * Two ways to use it:
 *   - compiled into a test program, whose own definition then takes the calls of the statically
 *     linked SQLCipher: qk_pbkdf2_slow_calls() answers the calls of more than two iterations;
 *   - preloaded (qk_pbkdf2_count), with QK_PBKDF2_LOG naming a file: one line per
 *     PKCS5_PBKDF2_HMAC call is appended there, "<pid> <iterations>". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct evp_md_st EVP_MD;
typedef int (*pbkdf2_fn)(const char*, int, const unsigned char*, int, int, const EVP_MD*, int, unsigned char*);

/* The calls of more than two iterations: SQLCipher derives its HMAC key from the page key with
 * two, which costs nothing. */
static atomic_ulong slow_calls;

static void record(int iter) {
  if (iter > 2) atomic_fetch_add(&slow_calls, 1);
  const char* path = getenv("QK_PBKDF2_LOG");
  if (path == NULL || *path == '\0') return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[48];
  const int n = snprintf(line, sizeof line, "%ld %d\n", (long)getpid(), iter);
  if (n > 0) (void)!write(fd, line, (size_t)n);
  close(fd);
}

static void* crypto_symbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == NULL) {
    /* A PAM module loads libcrypto into a local scope of its own, out of RTLD_NEXT's reach. */
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (crypto != NULL) symbol = dlsym(crypto, name);
  }
  return symbol;
}

unsigned long qk_pbkdf2_slow_calls(void) { return atomic_load(&slow_calls); }

int PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                      const EVP_MD* digest, int keylen, unsigned char* out) {
  static pbkdf2_fn real;
  if (real == NULL) real = (pbkdf2_fn)crypto_symbol("PKCS5_PBKDF2_HMAC");
  if (real == NULL) return 0;
  record(iter);
  return real(pass, passlen, salt, saltlen, iter, digest, keylen, out);
}
