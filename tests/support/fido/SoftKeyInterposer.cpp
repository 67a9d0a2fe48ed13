// Interposes libfido2's start, device listing and opening for the process it is linked into (or
// preloaded into): the soft keys of SoftKey.h are listed and opened through libfido2's own
// transport hooks; any other path goes to the real library.

#include <dlfcn.h>
#include <fido.h>

#include "tests/support/fido/SoftKey.h"

extern "C" void fido_init(int flags) {
    using InitFunction = void (*)(int);
    static const InitFunction realInit = reinterpret_cast<InitFunction>(dlsym(RTLD_NEXT, "fido_init"));
    qk::test::fido::noteLibraryInit();
    if (realInit != nullptr) realInit(flags);
}

extern "C" int fido_dev_info_manifest(fido_dev_info_t* devlist, size_t ilen, size_t* olen) {
    qk::test::fido::noteLibraryCall();
    return qk::test::fido::softManifest(devlist, ilen, olen);
}

extern "C" int fido_dev_open(fido_dev_t* dev, const char* path) {
    using OpenFunction = int (*)(fido_dev_t*, const char*);
    static const OpenFunction realOpen = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "fido_dev_open"));
    qk::test::fido::noteLibraryCall();
    if (path != nullptr && qk::test::fido::findSoftKey(path) &&
        !qk::test::fido::attachSoftKeyFunctions(dev, path))
        return FIDO_ERR_INTERNAL;
    return realOpen != nullptr ? realOpen(dev, path) : FIDO_ERR_INTERNAL;
}
