#include "tools/setup-helper/Verbosity.h"

#include "core/log/Log.h"

namespace setup_helper {

// Matched by hand rather than with a regular expression: an argument is text of any length
// from outside the program.
bool isVerbosityArgument(const char* argument, int* letters) {
    if (argument == nullptr || argument[0] != '-' || argument[1] != 'v') return false;
    int count = 0;
    for (const char* p = argument + 1; *p != '\0'; ++p) {
        if (*p != 'v') return false;
        ++count;
    }
    *letters = count;
    return true;
}

void parseVerbosityOptions(int& argc, char** argv) {
    long letters = 0;
    int removed = 0;
    // An empty argument vector (argc 0) has no slot past the program name to write the null into.
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        qk::log::setLevel(qk::log::OFF);
        return;
    }
    int kept = 1;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        int count = 0;
        if (isVerbosityArgument(argv[i], &count)) {
            letters += count;
            ++removed;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argv[kept] = nullptr;
    argc -= removed;

    int level = qk::log::OFF;
    if (letters == 1) {
        level = qk::log::DEBUG;
    } else if (letters == 2) {
        level = qk::log::TRACE;
    } else if (letters >= 3) {
        level = qk::log::XTRCE;
    }
    qk::log::setLevel(level);
}

}  // namespace setup_helper
