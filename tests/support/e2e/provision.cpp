// qk_e2e_provision: writes the stores of a private end-to-end host (tests/support/e2e), as the
// installer and earlier logins would have left them, through the release library. Run inside
// the host's namespaces only: it writes under /opt and /var/opt.
//
//   qk_e2e_provision config FILE [loglevel N] [without-idp] [grace-end MINUTES] ...
//
// The steps run in the order given; the first failure ends the program with status 1 and one
// line on standard error.
//   config FILE          the setup helper's write_config with that configuration file
//   default-loglevel     the setup helper's store_default_logging_level_if_not_exist
//   loglevel N           the stored log level (0 OFF ... 6 XTRCE)
//   without-idp          the setup helper's store_instalation_without_idp_flag
//   grace-end MINUTES    the grace period's stored end, MINUTES from now (negative: in the past)
//   grace-finished       the grace period's end row as finished for good
//   dont-ask-again USER  the user's "don't ask again" answer to the first-login suggestion

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "services/settings/ConfigurationDB.h"
#include "services/settings/FeatureFlags.h"
#include "services/settings/GracePeriod.h"
#include "tools/setup-helper/Commands.h"

namespace {

std::string next(const std::vector<std::string>& args, std::size_t& i) {
    if (i + 1 >= args.size()) throw std::runtime_error("'" + args[i] + "' needs a value");
    return args[++i];
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& step = args[i];
            if (step == "config") {
                setup_helper::write_config(next(args, i));
            } else if (step == "default-loglevel") {
                setup_helper::store_default_logging_level_if_not_exist();
            } else if (step == "loglevel") {
                qk::setLoggingLevel(std::stoi(next(args, i)));
            } else if (step == "without-idp") {
                setup_helper::store_instalation_without_idp_flag();
            } else if (step == "grace-end") {
                qk::grace_period::storeGracePeriodEnd(qk::grace_period::currentMinute() + std::stoll(next(args, i)));
            } else if (step == "grace-finished") {
                qk::grace_period::storeGracePeriodEnd(qk::grace_period::finishedGracePeriodEnd);
            } else if (step == "dont-ask-again") {
                qk::store_dont_ask_again(next(args, i), true);
            } else {
                throw std::runtime_error("unknown step '" + step + "'");
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qk_e2e_provision: %s\n", e.what());
        return 1;
    }
    return 0;
}
