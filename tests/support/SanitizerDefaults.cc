// Sanitizer settings of every test program, compiled into each one (not into the support
// library, whose members the linker would not pull in for these weak hooks). Built into the
// programs, they hold however a test is started: by ctest, by hand, or re-run by a test under a
// preloaded wrapper.

extern "C" {

// Preloaded wrappers (nss_wrapper, pam_wrapper) are not built with ASan.
const char* __asan_default_options() { return "verify_asan_link_order=0:detect_leaks=1"; }

const char* __tsan_default_options() { return "halt_on_error=1"; }

// Races in libraries we do not build or own, each judged harmless.
const char* __tsan_default_suppressions() {
  return
      // nss_wrapper is not instrumented, and TSan sees only part of its locking (unlocks
      // without the matching lock); its exit-time destructor, entered straight from the
      // dynamic loader, then unlocks mutexes whose locking was ignored.
      "called_from_lib:libnss_wrapper.so\n"
      "mutex:_dl_call_fini\n"
      // libstdc++ fills the narrow() cache of the shared ctype<char> facet lazily without a
      // lock, every thread writing the same bytes (GCC bug 77704); std::regex construction on
      // several threads at once runs into it.
      "race:std::ctype<char>::narrow\n"
      // glibc's tzset and localtime_r (the time-zone text of the identity provider's user agent)
      // share the zone state under glibc's own lock, which TSan does not see.
      "race:tzset_internal\n"
      // OpenSSL counts the references to its objects with atomics that TSan does not see: an
      // object (an HTTP client's TLS context) made on one thread and freed on another, as the
      // identity provider's probes do, looks like a race with its last use.
      "race:CRYPTO_THREAD_lock_free\n"
      // SQLCipher updates the statistics of its private heap (bytes used, high-water mark,
      // overflow counts) after leaving its memory mutex; the heap's blocks are only touched
      // under the mutex, and nothing reads those counters.
      "race:sqlcipher_malloc\n"
      "race:sqlcipher_free\n"
      // SQLite reads the WAL index in shared memory without a lock, guarded by its own memory
      // barriers and header checksums, which TSan cannot see.
      "race:walTryBeginRead\n"
      "race:walIndexTryHdr\n"
      "race:walIndexReadHdr\n";
}

}  // extern "C"
