#include "tools/setup-helper/Program.h"

#include <exception>
#include <iostream>
#include <string>

#include <openssl/ssl.h>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "tools/setup-helper/Commands.h"
#include "core/error/ComponentExceptions.h"
#include "tools/setup-helper/Verbosity.h"

namespace setup_helper {

void setupLogging() { qk::applyLogSetup(); }

int exitStatusFor(int result) {
    if (result == 0) return 0;
    qk::logLine(qk::log::ERROR, "Error code was replaced with 1. Original error code was ", result);
    return 1;
}

int runSetupHelper(int argc, char** argv, IdpSteps& idp) {
    // The connection probes of test_idp_connection run on detached threads that may still be
    // inside OpenSSL when the program exits: OpenSSL is started without its exit handler, which
    // would free its tables under them (as the PAM module does).
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    setupLogging();
    parseVerbosityOptions(argc, argv);
    if (argc < 2) return exitStatusFor(qk::ZT_EINVAL);

    int result = 0;
    try {
        // Only the command and its argument are read; an absent argument is the empty text.
        const std::string command = argv[1];
        const std::string argument = argc > 2 && argv[2] != nullptr ? argv[2] : "";
        result = runCommand(command, argument, idp);
    } catch (const IHException& e) {
        std::cout << e.what() << std::endl;
        result = e.code();
    } catch (const std::exception& e) {
        std::cout << "Unknown Exception caught: " << e.what() << std::endl;
        result = 99;
    } catch (...) {
        std::cout << "Unknown exception caught" << std::endl;
        result = 100;
    }
    return exitStatusFor(result);
}

}  // namespace setup_helper
