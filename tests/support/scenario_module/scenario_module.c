/* A PAM module for tests only: pam_sm_authenticate hands its PAM handle to the function of the
 * test program named by the module's first argument (found with dlsym in the program's own
 * symbols) and answers what that function answers. So a test drives our conversation code
 * through a real PAM stack, with the application's conversation of libpamtest.
 *
 *   auth required /path/pam_qk_scenario.so qk_scenario_fatal_notice
 *
 * The scenario function has the type int (pam_handle_t*). A missing argument or function gives
 * PAM_SYSTEM_ERR. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <security/pam_modules.h>

typedef int (*scenario_function)(pam_handle_t*);

int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)flags;
    if (argc < 1 || argv[0] == NULL) return PAM_SYSTEM_ERR;
    void* symbol = dlsym(RTLD_DEFAULT, argv[0]);
    if (symbol == NULL) return PAM_SYSTEM_ERR;
    scenario_function scenario;
    *(void**)&scenario = symbol;
    return scenario(pamh);
}

int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}
