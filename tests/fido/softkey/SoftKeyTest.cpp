// The soft key against libfido2 itself, with no code of ours in between: what the device layer
// tests rely on.
#include "tests/support/fido/SoftKey.h"

#include <fido.h>
#include <fido/es256.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fido/FailOnOverlap.h"

namespace qk::test::fido {
namespace {

// Keys are unplugged both before and after a test, so a listing holds just the test's own. The
// open and request helpers return raw libfido2 objects that the test has to release.
class SoftKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        fido_init(0);
        failOnOverlap();
        unplugAllSoftKeys();
    }
    void TearDown() override { unplugAllSoftKeys(); }

    // ASSERT macros need a void function, so a failed open is reported but the handle is still
    // returned; the calls that follow then fail as well.
    static fido_dev_t* open(const std::string& path) {
        fido_dev_t* dev = fido_dev_new();
        EXPECT_EQ(fido_dev_open(dev, path.c_str()), FIDO_OK);
        return dev;
    }
    // The handle is closed before it is freed. The pointer is taken by reference because
    // fido_dev_free sets it to null, which keeps a stale handle from being used again.
    static void close(fido_dev_t*& dev) {
        fido_dev_close(dev);
        fido_dev_free(&dev);
    }
    // An assertion over the key's relying party with a fixed client-data hash.
    static fido_assert_t* request(const SoftKey& key, bool allow = true) {
        // The relying party comes from the key's own script, so the two cannot disagree. With
        // allow set to false no credential id is named in the request.
        fido_assert_t* a = fido_assert_new();
        fido_assert_set_rp(a, key.script().rpId.c_str());
        const unsigned char cdh[32] = {1, 2, 3};
        fido_assert_set_clientdata_hash(a, cdh, sizeof cdh);
        if (allow) {
            const auto& id = key.script().credentials.front();
            fido_assert_allow_cred(a, id.data(), id.size());
        }
        return a;
    }
    // The relying party and client-data hash that request put into the assertion are still there,
    // so the signature is checked over exactly what was asked. Index 0 is the first statement, so
    // one must exist.
    static int verify(fido_assert_t* a, const SoftKey& key) {
        es256_pk_t* pk = es256_pk_new();
        es256_pk_from_EVP_PKEY(pk, key.credentialKey());
        const int rc = fido_assert_verify(a, 0, COSE_ES256, pk);
        es256_pk_free(&pk);
        return rc;
    }
};

TEST_F(SoftKeyTest, ListedOpenedAndDescribed) {
    SoftKeyScript withPin;
    withPin.pin = "1234";
    auto a = plugSoftKey(withPin);
    SoftKeyScript u2f;
    u2f.u2fOnly = true;
    auto b = plugSoftKey(u2f);
    // The capacity of 64 has to be repeated when the list is freed, since the library is not told
    // it otherwise.
    fido_dev_info_t* list = fido_dev_info_new(64);
    size_t n = 0;
    ASSERT_EQ(fido_dev_info_manifest(list, 64, &n), FIDO_OK);
    // The count is exact, so a real key showing up in the listing would fail the test. Entries
    // come in the order of plugging: 0 is the first key, 1 the U2F one.
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(fido_dev_info_path(fido_dev_info_ptr(list, 0)), a->path());
    EXPECT_STREQ(fido_dev_info_product_string(fido_dev_info_ptr(list, 1)), "Soft FIDO2 Key");
    fido_dev_info_free(&list, 64);

    fido_dev_t* dev = open(a->path());
    EXPECT_TRUE(fido_dev_is_fido2(dev));
    EXPECT_TRUE(fido_dev_has_pin(dev));
    fido_cbor_info_t* info = fido_cbor_info_new();
    ASSERT_EQ(fido_dev_get_cbor_info(dev, info), FIDO_OK);
    ASSERT_EQ(fido_cbor_info_extensions_len(info), 1u);
    EXPECT_STREQ(fido_cbor_info_extensions_ptr(info)[0], "hmac-secret");
    fido_cbor_info_free(&info);
    close(dev);
    EXPECT_EQ(a->openHandles(), 0);

    dev = open(b->path());
    // A U2F-only key opens normally, but it is not FIDO2 and has no CBOR info to give; code that
    // opens a key must not conclude from that alone that it speaks CTAP2.
    EXPECT_FALSE(fido_dev_is_fido2(dev));
    info = fido_cbor_info_new();
    EXPECT_NE(fido_dev_get_cbor_info(dev, info), FIDO_OK);
    fido_cbor_info_free(&info);
    close(dev);
}

TEST_F(SoftKeyTest, TouchRequestAnswersAtTheScriptedTouchAndCancels) {
    SoftKeyScript script;
    script.touchDelayMs = 300;
    auto key = plugSoftKey(script);
    fido_dev_t* dev = open(key->path());
    int touched = -1;
    ASSERT_EQ(fido_dev_get_touch_begin(dev), FIDO_OK);
    // The touch is scripted for 300 ms. This poll gives up after 50 ms and still reports 0, while
    // the next one may wait 1000 ms and so covers the touch.
    ASSERT_EQ(fido_dev_get_touch_status(dev, &touched, 50), FIDO_OK);
    EXPECT_EQ(touched, 0);
    ASSERT_EQ(fido_dev_get_touch_status(dev, &touched, 1000), FIDO_OK);
    EXPECT_EQ(touched, 1);  // PIN_NOT_SET at the touch

    SoftKeyScript never;
    never.touchDelayMs = kNeverTouched;
    auto other = plugSoftKey(never);
    fido_dev_t* dev2 = open(other->path());
    ASSERT_EQ(fido_dev_get_touch_begin(dev2), FIDO_OK);
    ASSERT_EQ(fido_dev_get_touch_status(dev2, &touched, 20), FIDO_OK);
    EXPECT_EQ(touched, 0);
    // The request is still open because nobody touches this key; the cancel must reach the key
    // itself, which counts it.
    EXPECT_EQ(fido_dev_cancel(dev2), FIDO_OK);
    EXPECT_EQ(other->counts().cancels, 1);
    // The blocked PIN answers the touch request with its error.
    SoftKeyScript blocked;
    blocked.touchStatus = kCtapPinAuthBlocked;
    auto third = plugSoftKey(blocked);
    fido_dev_t* dev3 = open(third->path());
    ASSERT_EQ(fido_dev_get_touch_begin(dev3), FIDO_OK);
    EXPECT_EQ(fido_dev_get_touch_status(dev3, &touched, 1000), FIDO_ERR_PIN_AUTH_BLOCKED);
    close(dev);
    close(dev2);
    close(dev3);
}

TEST_F(SoftKeyTest, AssertionsVerifyWithTheKeysPublicKey) {
    SoftKeyScript script;
    script.pin = "4321";
    auto key = plugSoftKey(script);
    fido_dev_t* dev = open(key->path());
    // The cast gives both list entries one type; a bare nullptr beside a string literal would
    // leave the loop's list without a deducible type.
    for (const char* pin : {static_cast<const char*>(nullptr), "4321"}) {
        fido_assert_t* a = request(*key);
        ASSERT_EQ(fido_dev_get_assert(dev, a, pin), FIDO_OK) << (pin ? pin : "no pin");
        ASSERT_EQ(fido_assert_count(a), 1u);
        EXPECT_EQ(verify(a, *key), FIDO_OK);
        // This is the flag byte of the authenticator data, in which 0x04 marks user verification.
        EXPECT_EQ(fido_assert_flags(a, 0) & 0x04, pin ? 0x04 : 0);  // UV only with the PIN
        fido_assert_free(&a);
    }
    EXPECT_EQ(key->counts().assertionsWithPin, 1);
    fido_assert_t* a = request(*key);
    EXPECT_EQ(fido_dev_get_assert(dev, a, "9999"), FIDO_ERR_PIN_INVALID);
    fido_assert_free(&a);
    close(dev);
}

TEST_F(SoftKeyTest, ScriptedErrorsReachTheLibraryAsTheirCodes) {
    const std::pair<std::uint8_t, int> rows[] = {
        {kCtapNoCredentials, FIDO_ERR_NO_CREDENTIALS},  {kCtapPinInvalid, FIDO_ERR_PIN_INVALID},
        {kCtapPinAuthBlocked, FIDO_ERR_PIN_AUTH_BLOCKED}, {kCtapUserActionTimeout, FIDO_ERR_USER_ACTION_TIMEOUT},
        {kCtapActionTimeout, FIDO_ERR_ACTION_TIMEOUT},  {kCtapKeepaliveCancel, FIDO_ERR_KEEPALIVE_CANCEL},
        {kCtapInvalidCredential, FIDO_ERR_INVALID_CREDENTIAL},
    };
    // Earlier rows' keys stay plugged until TearDown, so each row opens its key by its own path.
    // The status is printed through int because a uint8_t would come out as a character.
    for (const auto& [status, code] : rows) {
        SoftKeyScript script;
        script.assertStatus = status;
        auto key = plugSoftKey(script);
        fido_dev_t* dev = open(key->path());
        fido_assert_t* a = request(*key);
        EXPECT_EQ(fido_dev_get_assert(dev, a, nullptr), code) << int(status);
        fido_assert_free(&a);
        close(dev);
    }
    // A credential the key does not hold.
    auto key = plugSoftKey({});
    fido_dev_t* dev = open(key->path());
    fido_assert_t* a = fido_assert_new();
    // No allow list is set, so the foreign relying party alone has to make the key answer that it
    // holds no credentials.
    fido_assert_set_rp(a, "other.example");
    const unsigned char cdh[32] = {};
    fido_assert_set_clientdata_hash(a, cdh, sizeof cdh);
    EXPECT_EQ(fido_dev_get_assert(dev, a, nullptr), FIDO_ERR_NO_CREDENTIALS);
    fido_assert_free(&a);
    close(dev);
}

TEST_F(SoftKeyTest, TwoCallsAtOnceOnOneKeyAreReported) {
    // Static because the reporter captures nothing and may stay installed after this body has
    // returned.
    static std::atomic<int> reported{0};
    setOverlapReporter([](const std::string&) { reported.fetch_add(1); });
    SoftKeyScript script;
    script.touchDelayMs = kNeverTouched;
    auto key = plugSoftKey(script);
    fido_dev_t* dev = open(key->path());
    ASSERT_EQ(fido_dev_get_touch_begin(dev), FIDO_OK);
    // The poll may stay in the key for 500 ms and the cancel comes after about 100 ms, so the two
    // calls overlap.
    std::thread poller([&] {
        int touched = 0;
        (void)fido_dev_get_touch_status(dev, &touched, 500);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)fido_dev_cancel(dev);  // while the poll is still inside the key
    // Joined before the device is closed, since the poller still uses the handle. The counts below
    // are lower bounds, as one meeting of the two calls may be noticed more than once.
    poller.join();
    EXPECT_GE(key->overlaps(), 1);
    EXPECT_GE(reported.load(), 1);
    close(dev);
}

}  // namespace
}  // namespace qk::test::fido
