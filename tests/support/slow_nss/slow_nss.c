/* A preloaded stand-in for a slow or failing directory behind the C library's account and
 * group databases, for the lookup time-out tests. Load it before nss_wrapper:
 *
 *   LD_PRELOAD=libqk_slow_nss.so:libnss_wrapper.so
 *
 * Each wrapped call sleeps first when it is selected, then hands over to the next definition
 * (nss_wrapper's, or the C library's):
 *   SLOW_NSS_FUNCS     comma list of calls to slow down: getpwnam_r, getpwuid_r, getgrgid_r,
 *                      getgrouplist
 *   SLOW_NSS_DELAY_MS  how long each selected call sleeps
 *   SLOW_NSS_NAMES     comma list of account names; when set, getpwnam_r sleeps for these only
 *   SLOW_NSS_FAIL_GID  a group id for which getgrgid_r fails with EIO
 *
 * Name lookups (getaddrinfo), for the HTTP client's tests, which resolve no real name:
 *   every name ending in ".qk-test" (any case) is answered as "127.0.0.1" without asking the
 *                      system's resolver;
 *   SLOW_NSS_GAI_NAME  a name whose lookup first sleeps SLOW_NSS_GAI_DELAY_MS, then is answered
 *                      as above (or passed on when it does not end in ".qk-test");
 *   SLOW_NSS_GAI_DONE  a file to which a line "done <name>" is appended when such a sleeping
 *                      lookup returns, so a test can tell whether its caller outlived it.
 *
 * The calls are also serialised here (after the sleep): nss_wrapper answers getgrouplist by
 * walking one process-wide group cursor, so concurrent calls spoil each other's answers (and
 * those of the other calls), which the C library's own databases do not do.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

typedef int (*getpwnam_r_fn)(const char*, struct passwd*, char*, size_t, struct passwd**);
typedef int (*getpwuid_r_fn)(uid_t, struct passwd*, char*, size_t, struct passwd**);
typedef int (*getgrgid_r_fn)(gid_t, struct group*, char*, size_t, struct group**);
typedef int (*getgrouplist_fn)(const char*, gid_t, gid_t*, int*);
typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static getpwnam_r_fn next_getpwnam_r;
static getpwuid_r_fn next_getpwuid_r;
static getgrgid_r_fn next_getgrgid_r;
static getgrouplist_fn next_getgrouplist;
static getaddrinfo_fn next_getaddrinfo;

static pthread_mutex_t database_mutex = PTHREAD_MUTEX_INITIALIZER;

/* At exit, before the libraries' destructors run (nss_wrapper frees its caches in its own),
 * the databases close for good: a lookup thread left behind that wakes up later blocks here
 * instead of reading freed memory. The C library's own databases are never torn down. */
static void close_databases(void) { pthread_mutex_lock(&database_mutex); }

/* Resolved once at load, before any thread of the program can call in. */
__attribute__((constructor)) static void resolve_next(void) {
    next_getpwnam_r = (getpwnam_r_fn)dlsym(RTLD_NEXT, "getpwnam_r");
    next_getpwuid_r = (getpwuid_r_fn)dlsym(RTLD_NEXT, "getpwuid_r");
    next_getgrgid_r = (getgrgid_r_fn)dlsym(RTLD_NEXT, "getgrgid_r");
    next_getgrouplist = (getgrouplist_fn)dlsym(RTLD_NEXT, "getgrouplist");
    next_getaddrinfo = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    atexit(close_databases);
}

/* Whether `item` is one entry of the comma list `list`. */
static int in_list(const char* list, const char* item) {
    const size_t length = strlen(item);
    const char* p = list;
    while (p != NULL && *p != '\0') {
        const char* end = strchr(p, ',');
        const size_t piece = end != NULL ? (size_t)(end - p) : strlen(p);
        if (piece == length && strncmp(p, item, length) == 0) return 1;
        p = end != NULL ? end + 1 : NULL;
    }
    return 0;
}

static void sleep_ms(long ms) {
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static void maybe_sleep(const char* function, const char* name) {
    const char* funcs = getenv("SLOW_NSS_FUNCS");
    const char* delay = getenv("SLOW_NSS_DELAY_MS");
    if (funcs == NULL || delay == NULL || !in_list(funcs, function)) return;
    if (name != NULL) {
        const char* names = getenv("SLOW_NSS_NAMES");
        if (names != NULL && *names != '\0' && !in_list(names, name)) return;
    }
    sleep_ms(atol(delay));
}

int getpwnam_r(const char* name, struct passwd* pwd, char* buf, size_t buflen, struct passwd** result) {
    maybe_sleep("getpwnam_r", name);
    pthread_mutex_lock(&database_mutex);
    const int rc = next_getpwnam_r(name, pwd, buf, buflen, result);
    pthread_mutex_unlock(&database_mutex);
    return rc;
}

int getpwuid_r(uid_t uid, struct passwd* pwd, char* buf, size_t buflen, struct passwd** result) {
    maybe_sleep("getpwuid_r", NULL);
    pthread_mutex_lock(&database_mutex);
    const int rc = next_getpwuid_r(uid, pwd, buf, buflen, result);
    pthread_mutex_unlock(&database_mutex);
    return rc;
}

int getgrgid_r(gid_t gid, struct group* grp, char* buf, size_t buflen, struct group** result) {
    maybe_sleep("getgrgid_r", NULL);
    const char* fail = getenv("SLOW_NSS_FAIL_GID");
    if (fail != NULL && *fail != '\0' && strtoul(fail, NULL, 10) == (unsigned long)gid) {
        *result = NULL;
        return EIO;
    }
    pthread_mutex_lock(&database_mutex);
    const int rc = next_getgrgid_r(gid, grp, buf, buflen, result);
    pthread_mutex_unlock(&database_mutex);
    return rc;
}

int getgrouplist(const char* user, gid_t group, gid_t* groups, int* ngroups) {
    maybe_sleep("getgrouplist", NULL);
    pthread_mutex_lock(&database_mutex);
    const int rc = next_getgrouplist(user, group, groups, ngroups);
    pthread_mutex_unlock(&database_mutex);
    return rc;
}

static int is_test_name(const char* node) {
    static const char suffix[] = ".qk-test";
    const size_t length = strlen(node);
    const size_t suffix_length = sizeof suffix - 1;
    return length > suffix_length && strcasecmp(node + length - suffix_length, suffix) == 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    const char* slow = getenv("SLOW_NSS_GAI_NAME");
    const int sleeping = node != NULL && slow != NULL && *slow != '\0' && strcmp(node, slow) == 0;
    if (sleeping) {
        const char* delay = getenv("SLOW_NSS_GAI_DELAY_MS");
        sleep_ms(delay != NULL ? atol(delay) : 0);
    }
    int rc;
    if (node != NULL && is_test_name(node)) {
        struct addrinfo numeric;
        memset(&numeric, 0, sizeof numeric);
        if (hints != NULL) numeric = *hints;
        numeric.ai_family = AF_INET;
        numeric.ai_flags |= AI_NUMERICHOST;
        rc = next_getaddrinfo("127.0.0.1", service, &numeric, res);
    } else {
        rc = next_getaddrinfo(node, service, hints, res);
    }
    if (sleeping) {
        const char* done = getenv("SLOW_NSS_GAI_DONE");
        if (done != NULL && *done != '\0') {
            const int fd = open(done, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                char line[320];
                const int n = snprintf(line, sizeof line, "done %.300s\n", node);
                if (n > 0) (void)!write(fd, line, (size_t)n);
                close(fd);
            }
        }
    }
    return rc;
}
