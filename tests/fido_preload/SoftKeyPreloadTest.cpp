// The preloadable soft keys, as a PAM end-to-end run will use them: a program with no soft key
// of its own (this one links no interposer) sees the keys of the file QK_SOFTFIDO_CONFIG names
// through the real device layer.
#include <gtest/gtest.h>

#include <fstream>

#include "fido/Device.h"
#include "tests/support/Rerun.h"
#include "tests/support/TempDir.h"

namespace qk::fido {
namespace {

TEST(SoftKeyPreload, KeysOfTheConfigurationFileAreListedAndTouched) {
    static test::TempDir dir;
    if (!test::runningAsRerun()) {
        std::ofstream(dir.file("keys")) << "# two keys\n"
                                        << "key path=softkey://a pin=1234 touch=100\n"
                                        << "key path=softkey://u u2f=1\n";
        test::expectRerunPasses({{"LD_PRELOAD", QK_SOFTFIDO_PRELOAD}, {"QK_SOFTFIDO_CONFIG", dir.file("keys")}});
        return;
    }
    fido_init(0);
    const DeviceList list = getAllDeviceInfo(true, false);
    ASSERT_EQ(list.devices.size(), 1u);  // the U2F-only key is dropped
    EXPECT_EQ(list.devices[0].path, "softkey://a");
    Fido2Client client = create(list.devices[0]);
    client.device->connect();
    EXPECT_TRUE(client.device->has_pin());
    EXPECT_FALSE(client.device->get_touch_status(0, 10));
    EXPECT_TRUE(client.device->get_touch_status(1, 1000));
}

}  // namespace
}  // namespace qk::fido
