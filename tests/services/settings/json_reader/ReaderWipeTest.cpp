// The reader's JSON trees (the text's own, and the converted one of a legacy layout) hold the
// API secrets and the proxy URL; their strings are wiped before the trees go back to the heap,
// on success and on failure alike.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error/Exception.h"
#include "tests/services/settings/json_reader/ReaderSupport.h"
#include "tests/support/FreedMemoryWatch.h"

namespace qk::test {
namespace {

// Whole string values: the parser's token buffer keeps only overwritten remnants of them, so a
// hit can only come from a tree's string.
const std::string kSecret = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e7a1b2";
const std::string kProxy = "http://alice:Pr0xyPassw0rd@proxy.example.test:3128";

struct WipeCase {
    const char* label;
    std::string text;
    bool accepted;
};

class ReaderWipeTest : public ReaderTest {};

TEST_F(ReaderWipeTest, TreesAreWipedBeforeTheyAreReleased) {
    const std::string api = R"({"id": "app-1", "secret": ")" + kSecret + R"(", "host": "https://idp.example.test/r"})";
    const std::string current = R"({"conf_version": 11, "version": "v2", "platform": "linux", "apis": [)" + api +
                                R"(], "access_level": 0, "proxy_server": ")" + kProxy + R"(", "proxy_bypass": "x")";
    const std::string legacySingle = R"({"version": "v1", "platform": "linux", "api_id": "app-1", "api_secret": ")" +
                                     kSecret + R"(", "host": "https://idp.example.test/r", "access_level": 0, )" +
                                     R"("proxy_server": ")" + kProxy + R"(", "proxy_bypass": "x")";
    const std::string legacyList = R"({"version": "v1", "platform": "linux", "apis": [)" + api +
                                   R"(], "access_level": 0, "proxy_server": ")" + kProxy + R"(", "proxy_bypass": "x")";
    const std::vector<WipeCase> cases = {
        {"current layout", current + "}", true},
        {"current layout failing after the secrets were read", current + R"(, "grace_period": -1})", false},
        {"legacy layout with the single-server keys", legacySingle + "}", true},
        {"legacy layout with a server list", legacyList + "}", true},
        {"legacy layout failing at its second server",
         R"({"version": "v1", "platform": "linux", "apis": [)" + api + R"(, {"id": "app-2", "secret": "s"}]})", false},
        {"legacy layout failing after its servers were converted",
         legacySingle + R"(, "group_bypass": 5})", false},
    };
    for (const WipeCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<bool> accepted;
        {
            const FreedMemoryWatch watch({kSecret, kProxy});
            try {
                const Configuration configuration = jsonDeserializeConfiguration(c.text);
                accepted = configuration.apis.size() == 1 && configuration.apis[0].secret == kSecret;
            } catch (const JsonException&) {
                accepted = false;
            }
            EXPECT_EQ(watch.hits(), (std::vector<int>{0, 0}));
        }
        EXPECT_EQ(accepted, c.accepted);
    }
}

}  // namespace
}  // namespace qk::test
