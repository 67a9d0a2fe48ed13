/* A PAM module for the configurator's tests: every pam_sm_authenticate call appends the file
 * name this object was loaded from (as the dynamic loader knows it) and a line feed to the file
 * named by $QK_STUB_PAM_LOG, then answers PAM_SUCCESS. Several copies under different names show
 * in which order a stack ran them. The other entry points answer PAM_SUCCESS and record nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <security/pam_modules.h>

static void record_call(void) {
    const char* log = getenv("QK_STUB_PAM_LOG");
    Dl_info info;
    if (log == NULL || dladdr((void*)&record_call, &info) == 0 || info.dli_fname == NULL) return;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    size_t len = strlen(info.dli_fname);
    if (write(fd, info.dli_fname, len) == (ssize_t)len) {
        (void)!write(fd, "\n", 1);
    }
    close(fd);
}

int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh; (void)flags; (void)argc; (void)argv;
    record_call();
    return PAM_SUCCESS;
}

int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh; (void)flags; (void)argc; (void)argv;
    return PAM_SUCCESS;
}

int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh; (void)flags; (void)argc; (void)argv;
    return PAM_SUCCESS;
}
