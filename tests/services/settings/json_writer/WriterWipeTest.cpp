// The text the writer makes holds the API secrets and the proxy URL: neither its JSON tree nor
// the buffers the text outgrows go back to the heap with them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/Configuration.h"
#include "services/settings/ConfigurationWriter.h"
#include "tests/support/FreedMemoryWatch.h"

namespace qk::test {
namespace {

const std::string kSecret = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e7a1b2";
const std::string kProxy = "http://alice:Pr0xyPassw0rd@proxy.example.test:3128";

TEST(WriterWipe, NoSecretIsLeftInFreedMemory) {
    Configuration configuration;
    configuration.apis = {Api{"app-1", kSecret, "https://idp.example.test/r"}};
    configuration.proxy_server = kProxy;
    std::string text;
    {
        const FreedMemoryWatch watch({kSecret, kProxy});
        text = jsonSerializeConfiguration(configuration);
        EXPECT_EQ(watch.hits(), (std::vector<int>{0, 0}));
    }
    EXPECT_NE(text.find(kSecret), std::string::npos);
    EXPECT_NE(text.find(kProxy), std::string::npos);
}

}  // namespace
}  // namespace qk::test
