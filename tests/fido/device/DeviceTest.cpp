/*
 * Drives the device layer against software keys. plugSoftKey adds a key with scripted behaviour,
 * getAllDeviceInfo lists it, create() turns an entry into a client, and connect() has to open the
 * device before touch, PIN or assertion calls. The plugged keys are state shared by the process,
 * so the fixture removes them before and after each test. Counters on the key show what reached
 * it, beside what the caller got back. The library-start test stands outside the fixture, whose
 * set-up would already have started the library.
 */
#include "fido/Device.h"

#include <fido.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/log/Log.h"
#include "tests/core/log/LogLines.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/fido/FailOnOverlap.h"
#include "tests/support/fido/SoftKey.h"

namespace qk::fido {
namespace {

using test::fido::plugSoftKey;
using test::fido::SoftKeyScript;

class DeviceTest : public ::testing::Test {
protected:
    // Unplugging here as well as in TearDown gives each test an empty set of keys, whatever ran
    // before it.
    void SetUp() override {
        fido_init(0);
        test::fido::failOnOverlap();
        test::fido::unplugAllSoftKeys();
    }
    void TearDown() override { test::fido::unplugAllSoftKeys(); }
};

// Picks the lines that begin with the level and cuts the first 10 characters, leaving the message.
// Lines of 10 characters or fewer have no message and are dropped, which also keeps substr in
// range.
std::vector<std::string> texts(const std::string& bytes, const std::string& level) {
    std::vector<std::string> out;
    for (const std::string& line : test::logLines(bytes))
        if (line.rfind(level, 0) == 0 && line.size() > 10) out.push_back(line.substr(10));
    return out;
}

TEST(FidoLibrary, StartedOnceBeforeItsFirstCallAndNeverWritesToStandardError) {
    // The counters cover the whole process, so this can be judged only while nothing has started
    // the library; otherwise the test skips instead of failing by order.
    if (test::fido::libraryStart().inits != 0) GTEST_SKIP() << "the library was started earlier in this process";
    test::fido::failOnOverlap();
    // A host's environment can ask libfido2 for its debug output, which goes to standard error
    // (sshd's client, su's terminal) and holds the key's traffic.
    setenv("FIDO_DEBUG", "1", 1);
    // The program's own log is silenced, so what the capture holds has to come from elsewhere. The
    // previous level is kept to be restored below.
    const int level = log::setLevel(log::OFF);
    test::CaptureStderr capture;
    auto key = plugSoftKey({});
    // The test itself does not call fido_init, so the start has to come from the code under test.
    // The second listing then must not start the library again.
    EXPECT_EQ(getAllDeviceInfo(true, false).checkedUsb, 1u);
    EXPECT_EQ(getAllDeviceInfo(true, false).checkedUsb, 1u);
    Fido2Client client = create(DeviceInfo{key->path(), 0, 0, "", "", "usb"});
    client.device->connect();
    EXPECT_TRUE(client.device->has_pin() == false);
    const std::string err = capture.release();
    log::setLevel(level);
    unsetenv("FIDO_DEBUG");
    test::fido::unplugAllSoftKeys();
    const auto start = test::fido::libraryStart();
    EXPECT_EQ(start.inits, 1);
    EXPECT_EQ(start.callsBeforeInit, 0);
    EXPECT_EQ(err, "");
}

TEST_F(DeviceTest, NoKeyGivesEmptyCounts) {
    const DeviceList list = getAllDeviceInfo(true, false);
    EXPECT_EQ(list.unchecked, 0u);
    EXPECT_EQ(list.checkedUsb, 0u);
    EXPECT_TRUE(list.devices.empty());
}

TEST_F(DeviceTest, KeysAreListedWithTheirTextsAndCheckedOnce) {
    SoftKeyScript a;
    a.manufacturer = "Maker A";
    a.product = "Key A";
    auto keyA = plugSoftKey(a);
    SoftKeyScript u2f;
    u2f.u2fOnly = true;
    auto keyU2f = plugSoftKey(u2f);
    SoftKeyScript noHmac;
    noHmac.extensions = {};
    auto keyNoHmac = plugSoftKey(noHmac);

    // Without checks every key is "unchecked" and none is opened.
    DeviceList all = getAllDeviceInfo(false, false);
    EXPECT_EQ(all.unchecked, 3u);
    EXPECT_EQ(all.checkedUsb, 0u);
    ASSERT_EQ(all.devices.size(), 3u);
    EXPECT_EQ(all.devices[0].path, keyA->path());
    EXPECT_EQ(all.devices[0].manufacturer, "Maker A");
    EXPECT_EQ(all.devices[0].product, "Key A");
    EXPECT_EQ(all.devices[0].transport, "usb");
    EXPECT_EQ(keyA->counts().opens, 0);

    // FIDO2 only: the U2F-only key is neither listed nor counted, and no enumeration fails on it.
    DeviceList fido2 = getAllDeviceInfo(true, false);
    EXPECT_EQ(fido2.unchecked, 0u);
    EXPECT_EQ(fido2.checkedUsb, 2u);
    ASSERT_EQ(fido2.devices.size(), 2u);
    EXPECT_EQ(fido2.devices[1].path, keyNoHmac->path());
    // Each checked key was opened and closed again.
    for (const auto& key : {keyA, keyU2f, keyNoHmac}) {
        // The first listing opened nothing, so this one open comes from the second. It includes
        // the U2F-only key, which had to be opened before it could be left out.
        EXPECT_EQ(key->counts().opens, 1) << key->path();
        EXPECT_EQ(key->openHandles(), 0) << key->path();
    }

    // The second argument narrows the list further: the key without extensions drops out too,
    // which leaves keyA.
    DeviceList hmac = getAllDeviceInfo(true, true);
    ASSERT_EQ(hmac.devices.size(), 1u);
    EXPECT_EQ(hmac.devices[0].path, keyA->path());
}

TEST_F(DeviceTest, SeventyKeysListSixtyFour) {
    // The returned handles are dropped at once, so a key stays plugged in without its handle. The
    // listing ends at 64 entries, and only those are counted as checked.
    for (int i = 0; i < 70; ++i) plugSoftKey({});
    const DeviceList list = getAllDeviceInfo(true, false);
    EXPECT_EQ(list.checkedUsb, 64u);
    EXPECT_EQ(list.devices.size(), 64u);
}

TEST_F(DeviceTest, EntriesWithoutTextsGiveEmptyTexts) {
    plugSoftKey({});
    // Adds one entry without texts behind the real key, hence two devices. Its missing texts have
    // to arrive as empty strings.
    test::fido::setBlankManifestEntries(1);
    const DeviceList list = getAllDeviceInfo(false, false);
    ASSERT_EQ(list.devices.size(), 2u);
    EXPECT_EQ(list.devices[1].path, "");
    EXPECT_EQ(list.devices[1].manufacturer, "");
    EXPECT_EQ(list.devices[1].product, "");
}

TEST_F(DeviceTest, CreateByExactTransport) {
    DeviceInfo info{"softkey://none", 0, 0, "", "", "usb"};
    // No key exists at this path: create() only makes the object, and nothing is opened before
    // connect().
    Fido2Client usb = create(info);
    EXPECT_EQ(usb.transport, Transport::Usb);
    ASSERT_NE(usb.device, nullptr);
    EXPECT_EQ(usb.device->path(), "softkey://none");

    info.transport = "nfc";
    try {
        (void)create(info);
        ADD_FAILURE() << "nfc made a device";
    } catch (const Exception& e) {
        // nfc is a recognised transport and must not be reported like an unknown one. Both errors
        // carry code 1024, so the type and the text are what tells them apart.
        EXPECT_EQ(dynamic_cast<const NotFound*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "NfcDevice: NOT IMPLEMENTED");
        EXPECT_EQ(e.code(), 1024);
    }
    // The match is exact: other case, a trailing space and an empty string are all refused.
    for (const char* transport : {"USB", "usb ", "", "ble"}) {
        info.transport = transport;
        try {
            (void)create(info);
            ADD_FAILURE() << transport;
        } catch (const NotFound& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid device info transport type: ") + transport + ": Item not found");
            EXPECT_EQ(e.code(), 1024);
        }
    }
}

TEST_F(DeviceTest, TouchStepsBeginPollAndCancel) {
    SoftKeyScript script;
    // Lies between the two waits below: beyond the 50 ms of the first call, well within the 1000
    // ms of the second.
    script.touchDelayMs = 400;
    auto key = plugSoftKey(script);
    Fido2Client client = create(DeviceInfo{key->path(), 0, 0, "", "", "usb"});
    client.device->connect();
    EXPECT_TRUE(client.device->is_fido2());
    EXPECT_FALSE(client.device->has_pin());
    EXPECT_FALSE(client.device->get_touch_status(0, 50));  // begins, not touched yet
    EXPECT_EQ(key->counts().touchRequests, 1);
    EXPECT_TRUE(client.device->get_touch_status(1, 1000));  // touched at 400 ms
    EXPECT_EQ(key->counts().touchRequests, 1);              // step 1 only polls
    EXPECT_FALSE(client.device->get_touch_status(0, 20));   // a new request
    // Step 2 cancels the request begun on the line above and reports no touch.
    EXPECT_FALSE(client.device->get_touch_status(2, 1000));
    EXPECT_EQ(key->counts().cancels, 1);
    // Steps run from 0 to 2. The call is repeated below because EXPECT_THROW does not hand over
    // the exception whose code is checked.
    EXPECT_THROW(client.device->get_touch_status(3, 10), InvalidArgument);
    try {
        client.device->get_touch_status(3, 10);
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(e.code(), 1046);
    }
    // Destroying the device closes its handle; the key object outlives it and can still be asked.
    client.device.reset();
    EXPECT_EQ(key->openHandles(), 0);
}

TEST_F(DeviceTest, TouchFailuresAreThrownByClassWithTheirLogName) {
    SoftKeyScript script;
    script.touchStatus = test::fido::kCtapUserActionTimeout;
    auto key = plugSoftKey(script);
    Fido2Client client = create(DeviceInfo{key->path(), 0, 0, "", "", "usb"});
    client.device->connect();
    log::setLevel(log::DEBUG);
    test::CaptureStderr capture;
    EXPECT_THROW(client.device->get_touch_status(0, 1000), FidoActTimeoutEx);
    const auto errors = texts(capture.release(), "ERROR");
    ASSERT_FALSE(errors.empty());
    // 47 is 0x2f, the CTAP status for a user action timeout, printed in decimal.
    EXPECT_NE(errors[0].find("fido error: 47 at: get_touch_status"), std::string::npos) << errors[0];
}

TEST_F(DeviceTest, WaitsForTheKeyEndAtTheDeadlineAndAFailedPollReadIsThrown) {
    using std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    using test::fido::Fault;
    struct Row {
        const char* name;
        Fault fault;       // set once the key is open (the open itself for "connect")
        const char* call;  // "connect", "poll", "assert"
        int deadlineMs;    // from the call; 0: already over
        int fidoCode;  // 0: no failure
        // The lower bound shows that the wait was not cut short, the upper one that the deadline
        // ended it and not the 5000 ms passed to the poll.
        int minMs, maxMs;
    };
    const Row rows[] = {
        {"open of a key that never answers", Fault::Silent, "connect", 300, FIDO_ERR_TIMEOUT, 300, 1500},
        // Not touched, answered at the deadline rather than after the 5 s asked for.
        {"poll of a key never touched", Fault::None, "poll", 300, 0, 250, 1500},
        {"assertion never touched", Fault::None, "assert", 300, FIDO_ERR_TIMEOUT, 300, 1500},
        {"any call once the deadline is over", Fault::None, "assert", 0, FIDO_ERR_TIMEOUT, 0, 200},
        // libfido2 answers "not touched" for a failed read; that is no wait for the user.
        {"poll of a key whose reads fail", Fault::FailReads, "poll", 10000, FIDO_ERR_RX, 0, 500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SoftKeyScript script;
        // With no touch ever coming, only the deadline or the fault can end a wait.
        script.touchDelayMs = test::fido::kNeverTouched;
        auto key = plugSoftKey(script);
        Fido2Client client = create(DeviceInfo{key->path(), 0, 0, "", "", "usb"});
        const bool opening = std::string(row.call) == "connect";
        // For "connect" the fault has to be there before the open. For the other rows it comes
        // later, since the open itself must succeed.
        if (opening) key->setFault(row.fault);
        else client.device->connect();
        fido_assert_t* a = fido_assert_new();
        fido_assert_set_rp(a, script.rpId.c_str());
        // libfido2 expects a 32-byte client data hash; the tests do not look at its value.
        const unsigned char cdh[32] = {9};
        fido_assert_set_clientdata_hash(a, cdh, 32);
        int touchStep = 0;
        if (std::string(row.call) == "poll") {
            client.device->get_touch_status(touchStep, 10);  // the request runs; not touched yet
            touchStep = 1;
        }
        if (!opening) key->setFault(row.fault);
        const auto start = Clock::now();
        // Set after the opening and the touch request, so that preparation does not use up the
        // time. With deadlineMs 0 the deadline equals start and is already over.
        client.device->setDeadline(start + milliseconds(row.deadlineMs));
        int code = 0;
        try {
            if (opening) client.device->connect();
            else if (std::string(row.call) == "poll") client.device->get_touch_status(touchStep, 5000);
            else client.device->get_assert(a, SecureBuffer());
        } catch (const FidoException& e) {
            code = e.fidoCode();
        }
        const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        fido_assert_free(&a);
        // Cleared before the client is destroyed at the end of the row, so that the close does not
        // run into the fault.
        key->setFault(Fault::None);
        EXPECT_EQ(code, row.fidoCode);
        EXPECT_GE(elapsed, milliseconds(row.minMs));
        EXPECT_LT(elapsed, milliseconds(row.maxMs));
    }
}

TEST_F(DeviceTest, AssertWithAndWithoutPin) {
    SoftKeyScript script;
    script.pin = "2468";
    auto key = plugSoftKey(script);
    Fido2Client client = create(DeviceInfo{key->path(), 0, 0, "", "", "usb"});
    client.device->connect();
    EXPECT_TRUE(client.device->has_pin());
    // Answers whether the key reports the user as verified. The assertion is a plain C object, so
    // it has to be freed on the throwing path as well as on the normal one.
    auto run = [&](const SecureBuffer& pin) {
        fido_assert_t* a = fido_assert_new();
        fido_assert_set_rp(a, script.rpId.c_str());
        const unsigned char cdh[32] = {9};
        fido_assert_set_clientdata_hash(a, cdh, 32);
        try {
            client.device->get_assert(a, pin);
        } catch (...) {
            fido_assert_free(&a);
            throw;
        }
        // 0x04 is the user-verified bit of the authenticator data flags; here it shows that the
        // PIN was used.
        const bool uv = (fido_assert_flags(a, 0) & 0x04) != 0;
        fido_assert_free(&a);
        return uv;
    };
    EXPECT_FALSE(run(SecureBuffer()));           // no PIN passed
    SecureBuffer zeroLength(std::string_view("2468"));
    zeroLength.size = 0;                          // data but no length: still no PIN
    EXPECT_FALSE(run(zeroLength));
    // The same bytes with their length put back now count as a PIN, so size alone decides.
    zeroLength.size = 4;
    EXPECT_TRUE(run(zeroLength));
    // Only the third of the three assertions carried a PIN, so the zero-length buffer was not sent
    // as an empty one.
    EXPECT_EQ(key->counts().assertionsWithPin, 1);
    try {
        run(SecureBuffer(std::string_view("1111")));
        ADD_FAILURE() << "wrong PIN accepted";
    } catch (const FidoPinInvalidEx& e) {
        EXPECT_EQ(e.code(), 1439);
        // 49 is 0x31, the CTAP status for an invalid PIN, kept beside the exception's own code.
        EXPECT_EQ(e.fidoCode(), 49);
    }
}

TEST_F(DeviceTest, CloseOfANeverOpenedHandleIsSilentOtherFailuresWarn) {
    log::setLevel(log::DEBUG);
    test::CaptureStderr capture;
    { Device never(DeviceInfo{"softkey://none", 0, 0, "", "", "usb"}); }
    // text() reads what has been captured so far and leaves the capture running for the second
    // half; release() ends it.
    EXPECT_TRUE(texts(capture.text(), "WARN").empty());
    auto key = plugSoftKey({});
    {
        Device device(DeviceInfo{key->path(), 0, 0, "", "", "usb"});
        device.connect();
        // The destructor at the end of this scope does the closing, so the forced result has to be
        // set before it and taken back right after, or later tests would get it too.
        test_hooks::setCloseResult(FIDO_ERR_RX);
    }
    test_hooks::setCloseResult(0);
    const auto warnings = texts(capture.release(), "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], std::string("fido_dev_close: Unable to close device: (-2) ") + fido_strerr(FIDO_ERR_RX));
    EXPECT_EQ(key->openHandles(), 0);  // closed and freed all the same
}

TEST_F(DeviceTest, OpeningAMissingKeyThrows) {
    Device device(DeviceInfo{"/dev/hidraw-none", 0, 0, "", "", "usb"});
    try {
        // The constructor accepts the path unseen, so the missing key is noticed only here.
        device.connect();
        ADD_FAILURE();
    } catch (const FidoException& e) {
        EXPECT_NE(std::string(e.what()).find("fido_dev_open: Unable to access device at /dev/hidraw-none"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace qk::fido
