// The two built modules as a host sees them: loadable on their own, nothing of ours exported but
// the four service functions, never unmapped, and installed where the PAM configuration tool
// points.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace qk::test {
namespace {

struct Module {
    const char* fileName;
    const char* path;
};
// The paths come from the build as macros. The file name labels the failures and is also the name
// looked for after an install.
const Module kModules[] = {{"pam_zt_authenticator.so", QK_PAM_MODULE_CONSOLE},
                           {"pam_zt_authenticator_gnome.so", QK_PAM_MODULE_GRAPHICAL}};

std::string run(const std::vector<std::string>& argv) {
    const ProgramResult result = runProgram(argv);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // output is returned even after a failure.
    EXPECT_EQ(result.exitCode, 0) << argv[0] << ": " << result.output;
    return result.output;
}

// The last field of each line nm prints.
std::vector<std::string> symbolNames(const std::string& path, const std::string& options) {
    std::vector<std::string> names;
    // Leaving out undefined symbols keeps the functions a module merely imports from counting as
    // its exports.
    std::istringstream lines(run({QK_NM, options, "--defined-only", path}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        std::string last;
        while (fields >> field) last = field;
        if (!last.empty()) names.push_back(last);
    }
    // The exact comparison relies on this order, and so does the binary search for the SQLite
    // symbol.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ModuleSymbols, OnlyTheServiceFunctionsAreExported) {
    for (const Module& module : kModules) {
        SCOPED_TRACE(module.fileName);
        EXPECT_EQ(symbolNames(module.path, "-D"),
                  (std::vector<std::string>{"pam_sm_acct_mgmt", "pam_sm_authenticate", "pam_sm_chauthtok",
                                            "pam_sm_setcred"}));
        // The check means something only because SQLite and the library are inside, as local
        // symbols.
        const std::vector<std::string> all = symbolNames(module.path, "--no-demangle");
        EXPECT_TRUE(std::binary_search(all.begin(), all.end(), "sqlite3_open_v2"));
        // Mangled names of functions directly in namespace qk start this way, which is why the
        // symbols are listed without demangling.
        EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                                [](const std::string& name) { return name.rfind("_ZN2qk", 0) == 0; }));
    }
}

TEST(ModuleSymbols, TheModulesAreNeverUnmapped) {
    for (const Module& module : kModules) {
        SCOPED_TRACE(module.fileName);
        const std::string dynamic = run({QK_READELF, "-d", module.path});
        std::istringstream lines(dynamic);
        std::string line;
        std::string flags;
        while (std::getline(lines, line)) {
            // Without a FLAGS_1 row the string stays empty, so the check below fails and prints
            // the whole dynamic section.
            if (line.find("(FLAGS_1)") != std::string::npos) flags = line;
        }
        EXPECT_NE(flags.find("NODELETE"), std::string::npos) << dynamic;
    }
}

TEST(ModuleSymbols, EachModuleLoadsOnItsOwn) {
    for (const Module& module : kModules) {
        SCOPED_TRACE(module.fileName);
        // RTLD_NOW resolves the functions at once, so an undefined one fails here and not at its
        // first call. RTLD_LOCAL keeps the first module from supplying symbols to the second.
        void* handle = dlopen(module.path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        EXPECT_NE(dlsym(handle, "pam_sm_authenticate"), nullptr);
        // dlsym on a handle also searches the libraries the module depends on, so null means that
        // none of those brings SQLite in either.
        EXPECT_EQ(dlsym(handle, "sqlite3_open_v2"), nullptr);
        // Left loaded: it is never unmapped anyway.
    }
}

TEST(ModuleSymbols, InstallPutsBothUnderLibPamReadableByAll) {
    TempDir prefix;
    // The prefix is a temporary directory, so the installed system is left alone.
    run({QK_CMAKE_COMMAND, "--install", QK_BUILD_DIR, "--prefix", prefix.path()});
    for (const Module& module : kModules) {
        SCOPED_TRACE(module.fileName);
        struct stat st {};
        ASSERT_EQ(::stat(prefix.file(std::string("lib/pam/") + module.fileName).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask takes in the setuid, setgid and sticky bits too, so none of them may be set.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

}  // namespace
}  // namespace qk::test
