/*
 * Runs the configurator from start to exit status. tool_main sets up the log, checks the
 * requirements, then parses the options and either removes all configurations or starts the
 * interactive set-up. Details of internal failures go to the log, while the console gets a short
 * message. The checks come before option parsing, so even --help needs root, the installed module
 * and a certified system.
 */
#include "tools/pam-configurator/ToolEntry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <boost/program_options.hpp>

#include "core/error/Exception.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "core/system/OsRelease.h"
#include "tools/pam-configurator/ConsoleMenu.h"
#include "tools/pam-configurator/ConsoleOutput.h"
#include "tools/pam-configurator/DistributionPredicates.h"
#include "tools/pam-configurator/Documentation.h"
#include "tools/pam-configurator/ServiceActions.h"
#include "tools/pam-configurator/ServiceConfig.h"

namespace po = boost::program_options;

namespace qk::pamconf {

namespace {

// The first run of digits of VERSION_ID; 0 without one or when it does not fit 32 bits (logged).
int osMajorVersion(const std::string& versionId) {
    const VersionNumber number = leading_version_number(versionId);
    if (number.status == VersionNumber::Status::OutOfRange) {
        logLine(log::ERROR, "Unable to parse operative system major version");
    }
    // "22.04" gives 22. The fallback 0 lies outside every range in isCertified, so an unreadable
    // version counts as not certified.
    return number.status == VersionNumber::Status::Read ? number.value : 0;
}

// The ranges are inclusive and look at the major number alone: Ubuntu 20 to 22 also admits 21, and
// Amazon Linux takes exactly 2 or 2023.
bool isCertified(const OsRelease& os_release) {
    const int major = osMajorVersion(os_release.versionId);
    if (is_rhel(os_release) || is_centos(os_release)) return major >= 7 && major <= 9;
    if (is_debian(os_release)) return major == 10 || major == 11;
    if (is_ubuntu(os_release)) return major >= 20 && major <= 22;
    if (is_amzn(os_release)) return major == 2 || major == 2023;
    return false;
}

// The description keeps the pointer and the parser writes through it later, so the bool must
// outlive the description.
po::options_description optionsDescription(bool* remove) {
    po::options_description description("Allowed options");
    description.add_options()
        ("help,h", "print usage message")
        ("version", "print version")
        ("remove", po::bool_switch(remove)->default_value(false), "remove all configurations");
    return description;
}

// remove is taken by reference because po::notify fills it in during this call; a copy would still
// hold the value from before parsing.
int runOptions(int argc, char** argv, const po::options_description& description, const bool& remove) {
    po::variables_map options;
    po::store(po::parse_command_line(argc, argv, description), options);
    po::notify(options);
    // Checked first, so --help wins over --version, and both win over --remove, which then changes
    // nothing.
    if (options.count("help") != 0) {
        std::cout << description << std::endl;
        return 1;
    }
    if (options.count("version") != 0) {
        std::cout << "Version: " << get_product_title() << " configuration tool" << std::endl;
        return 0;
    }
    if (remove) return remove_all_configurations();
    start_config();
    return 0;
}

}  // namespace

void setup_tool_logging() {
    std::string directory;
    if (getApplicationDataDirectory(&directory) == 0) {
        log::setLogFilePath(joinPath(directory, "ztpamsetup.log"));
    }
    log::setLevel(log::DEBUG);
}

bool check_requirements() {
    // The effective user decides, so running under sudo passes.
    if (::geteuid() != 0) {
        std::cout << "ERROR: Only root can run this script." << std::endl;
        return false;
    }
    const std::string module = join_path(kModuleDirectory, kConsoleModuleFile);
    struct stat status {};
    // lstat does not follow a symbolic link, so a link at this path counts as installed whatever
    // it points to. ENOTDIR, a path component that is no directory, is reported like a missing
    // file.
    if (::lstat(module.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            std::cout << "ERROR: Brannoc Linux not installed." << std::endl;
        } else {
            std::cout << "ERROR: Unable to check " << module << ": " << std::strerror(errno) << std::endl;
        }
        return false;
    }
    if (!isCertified(readOsRelease())) {
        std::cout << "Linux version not certified. (Certified OS versions are in \"Setup requirements\" in the "
                     "Brannoc Linux configuration guide ("
                  << kDocumentationAddress << ").)" << std::endl;
        return false;
    }
    return true;
}

int tool_main(int argc, char** argv) {
    setup_tool_logging();
    if (!check_requirements()) return 1;
    // Declared outside the try block because description, which the handlers print, holds its
    // address.
    bool remove = false;
    const po::options_description description = optionsDescription(&remove);
    try {
        // The handlers below run from specific to general: unknown_option derives from po::error,
        // and that from std::exception, so a broader handler placed earlier would take over the
        // narrower messages.
        return runOptions(argc, argv, description, remove);
    } catch (const po::unknown_option& error) {
        std::cout << "Unknown option: " << error.get_option_name() << std::endl;
        std::cout << description << std::endl;
    } catch (const po::error&) {
        logLine(log::ERROR, "Error parsing program options");
        std::cout << "Unable to parse program options" << std::endl;
        std::cout << description << std::endl;
    } catch (const StandardInputEnded&) {
        // Nobody is left to answer a prompt: the run ends where it stood.
        logLine(log::ERROR, "Standard input ended; the run stops here");
        print_empty_line();
    } catch (const qk::Exception& error) {
        logLine(log::ERROR, "Exception caught: (", error.code(), ") ", error.what());
        std::cout << "Internal error" << std::endl;
    } catch (const std::exception& error) {
        logLine(log::ERROR, "std::exception caught: ", error.what());
        std::cout << "Internal error" << std::endl;
    } catch (...) {
        logLine(log::ERROR, "Unknown exception caught");
        std::cout << "Internal error" << std::endl;
    }
    // Reached after any of the handlers; a run without an exception has already returned its own
    // status.
    return 1;
}

}  // namespace qk::pamconf
