/*
 * Checks that a libfido2 error number becomes the right exception class, program code, text and
 * log lines, and that the helpers around libfido2 convert values, prepare assertions and
 * credentials, or throw. thrownClass runs a call and names the class it caught, while
 * levelsAndTexts cuts captured stderr down to comparable lines. The error tests send codes through
 * throwFidoException and failFidoCall; the setter tests fill libfido2 objects and read some of the
 * values back. A test that looks at log lines sets the DEBUG level before it starts to capture.
 */
#include "core/error/FidoException.h"

#include <fido.h>
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "core/log/Log.h"
#include "fido/FidoHelpers.h"
#include "tests/core/log/LogLines.h"
#include "tests/support/CaptureStderr.h"

namespace qk::fido {
namespace {

// "LEVEL text" of each captured line, without time stamp and thread number.
std::vector<std::string> levelsAndTexts(const std::string& bytes) {
    std::vector<std::string> out;
    for (const std::string& line : test::logLines(bytes)) {
        // The layout relied on is a level padded to five characters, a bar at index 5 and the text
        // from index 10. The length is tested first so that line[5] and substr(10) stay in range;
        // a line of exactly 10 characters passes with an empty text.
        if (line.size() < 10 || line[5] != '|') continue;
        std::string level = line.substr(0, 5);
        while (!level.empty() && level.back() == ' ') level.pop_back();
        const std::string text = line.substr(10);
        // The process's and the thread's framing lines are not the code's own.
        if (text.rfind("THREAD: ", 0) == 0 || text.rfind("*****", 0) == 0) continue;
        // The padding is gone by now, so a four-letter level is followed by one blank, just as a
        // five-letter one is.
        out.push_back(level + " " + text);
    }
    return out;
}

// Which class throwFidoException chose, by name.
template <class F>
std::string thrownClass(F&& f, int* code = nullptr, int* fidoCode = nullptr, std::string* text = nullptr) {
    // The first matching handler wins, so the handler for the base class FidoException has to stay
    // last; further up it would hide the derived classes. An exception of an unrelated type is not
    // caught and fails the calling test.
    try {
        f();
    } catch (const FidoPinInvalidEx& e) {
        if (code) *code = e.code();
        if (fidoCode) *fidoCode = e.fidoCode();
        if (text) *text = e.what();
        return "FidoPinInvalidEx";
    } catch (const FidoUNoCredentialsgEx& e) {
        // From here down to the base handler just the program code is filled in. A caller that
        // passes fidoCode or text and gets one of these classes finds its old values unchanged.
        if (code) *code = e.code();
        return "FidoUNoCredentialsgEx";
    } catch (const FidoActTimeoutEx& e) {
        if (code) *code = e.code();
        return "FidoActTimeoutEx";
    } catch (const FidoKeepaliveCancelEx& e) {
        if (code) *code = e.code();
        return "FidoKeepaliveCancelEx";
    } catch (const FidoUserActPendingEx& e) {
        if (code) *code = e.code();
        return "FidoUserActPendingEx";
    } catch (const FidoInvalidCredentialEx& e) {
        if (code) *code = e.code();
        return "FidoInvalidCredentialEx";
    } catch (const FidoException& e) {
        if (code) *code = e.code();
        if (fidoCode) *fidoCode = e.fidoCode();
        if (text) *text = e.what();
        return "FidoException";
    }
    // Reached when f returned without throwing, so a call that should have failed shows up as a
    // wrong name in the comparison.
    return "nothing";
}

TEST(FidoErrorTable, EveryLibraryCodeGivesItsClassAndProgramCode) {
    struct Row {
        int fidoCode;
        const char* cls;
        int code;
    };
    // Class and program code do not map one to one. Three library codes share FidoActTimeoutEx and
    // 1426, two share FidoPinInvalidEx and 1439, while the pending and no-credentials classes
    // carry the general 1024. The table therefore checks both columns.
    const Row rows[] = {
        {FIDO_ERR_TIMEOUT, "FidoActTimeoutEx", 1426},
        {FIDO_ERR_INVALID_CREDENTIAL, "FidoInvalidCredentialEx", 1434},
        {FIDO_ERR_USER_ACTION_PENDING, "FidoUserActPendingEx", 1024},  // not 1426
        {FIDO_ERR_KEEPALIVE_CANCEL, "FidoKeepaliveCancelEx", 1436},
        {FIDO_ERR_NO_CREDENTIALS, "FidoUNoCredentialsgEx", 1024},
        {FIDO_ERR_USER_ACTION_TIMEOUT, "FidoActTimeoutEx", 1426},
        {FIDO_ERR_PIN_INVALID, "FidoPinInvalidEx", 1439},
        {FIDO_ERR_PIN_AUTH_BLOCKED, "FidoPinInvalidEx", 1439},
        {FIDO_ERR_ACTION_TIMEOUT, "FidoActTimeoutEx", 1426},
        {0, "FidoException", 1024},
        {FIDO_ERR_INVALID_ARGUMENT, "FidoException", 1024},  // -7
        {FIDO_ERR_RX, "FidoException", 1024},
        {FIDO_ERR_PIN_BLOCKED, "FidoException", 1024},  // 50: not in the table
        {FIDO_ERR_INTERNAL, "FidoException", 1024},
    };
    for (const Row& row : rows) {
        int code = 0;
        EXPECT_EQ(thrownClass([&] { throwFidoException("f", row.fidoCode, "m"); }, &code), row.cls) << row.fidoCode;
        EXPECT_EQ(code, row.code) << row.fidoCode;
        // The lookup function and the thrown exception must agree, since a caller may use either
        // to get the program code.
        EXPECT_EQ(programCodeForFidoError(row.fidoCode), row.code) << row.fidoCode;
    }
    // The time-outs, the PIN and the credential classes are all FidoExceptions.
    EXPECT_THROW(throwFidoException("f", FIDO_ERR_NO_CREDENTIALS, "m"), FidoException);
    // A handler for FidoException does not take these two, so code that wants them has to name
    // them. The check happens at compile time.
    static_assert(!std::is_base_of_v<FidoException, FidoCtap2NoServiceException>);
    static_assert(!std::is_base_of_v<FidoException, FidoCtap2NotConnectedDeviceException>);
}

TEST(FidoErrorTable, WrongPinAtGetAssertHasTheLibraryTextAndTheLines) {
    log::setLevel(log::DEBUG);
    test::CaptureStderr capture;
    int code = 0, fidoCode = 0;
    std::string text;
    EXPECT_EQ(thrownClass([] { failFidoCall("fido_dev_get_assert", 49, "Assertion error"); }, &code, &fidoCode, &text),
              "FidoPinInvalidEx");
    // The library's part of the text comes from fido_strerr itself, and its wording is pinned
    // separately below, so a changed library name shows up as its own failure.
    const std::string expected =
        std::string("fido_dev_get_assert: Assertion error, fido error: (49) ") + fido_strerr(49);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(std::string(fido_strerr(49)), "FIDO_ERR_PIN_INVALID");
    EXPECT_EQ(code, 1439);
    EXPECT_EQ(fidoCode, 49);
    const std::vector<std::string> lines = levelsAndTexts(capture.release());
    // The whole list is compared, so an additional line or another order fails too. The second
    // line has two blanks between the call and the message, where the exception's text has a
    // colon.
    const std::vector<std::string> wanted = {
        "ERROR fido error: 49 at: fido_dev_get_assert",
        "ERROR FidoException: fido_dev_get_assert  Assertion error",
        "DEBUG Exception: " + expected + ", error: 1439",
    };
    EXPECT_EQ(lines, wanted);
}

TEST(FidoErrorTable, ProgramFailuresHaveNoLibrarySuffix) {
    // Starts at -1 so that the 0 expected below must have been written by the handler: a failure
    // of the program's own carries library code 0.
    int fidoCode = -1;
    std::string text;
    EXPECT_EQ(thrownClass([] { (void)from_fido_algo_t(-35); }, nullptr, &fidoCode, &text), "FidoException");
    EXPECT_EQ(text, "from_fido_algo_t: Unknown or Invalid fido algorithm type: -35");
    EXPECT_EQ(fidoCode, 0);
    EXPECT_EQ(thrownClass([] { (void)to_fido_opt_t(static_cast<OPT_TYPE>(3)); }, nullptr, nullptr, &text),
              "FidoException");
    EXPECT_EQ(text, "to_fido_opt_t: Unknown or Invalid OPT_TYPE: 3");
    // The value 4 is the first one past the four that the BothWays test converts, so a new
    // ALGO_TYPE entry would have to move this number.
    EXPECT_EQ(thrownClass([] { (void)to_fido_algo_t(static_cast<ALGO_TYPE>(4)); }, nullptr, nullptr, &text),
              "FidoException");
    EXPECT_EQ(text, "to_fido_algo_t: Unknown or Invalid ALGO_TYPE: 4");
    EXPECT_EQ(thrownClass([] { (void)to_fido_ext_t(static_cast<EXT_TYPE>(2)); }, nullptr, nullptr, &text),
              "FidoException");
    EXPECT_EQ(text, "to_fido_ext_t: Unknown or Invalid EXT_TYPE: 2");
}

TEST(FidoConverters, BothWays) {
    // The position in this array is the numeric ALGO_TYPE value: 3 must give -257, and -257 must
    // give 3 back. Reordering the enum breaks the test.
    const int cose[] = {-7, -8, -25, -257};
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(to_fido_algo_t(static_cast<ALGO_TYPE>(i)), cose[i]);
        EXPECT_EQ(from_fido_algo_t(cose[i]), static_cast<ALGO_TYPE>(i));
    }
    // libfido2 takes extensions as bits of a mask, hence the values 1 and 2.
    EXPECT_EQ(to_fido_ext_t(EXT_HMAC_SECRET), 1);
    EXPECT_EQ(to_fido_ext_t(EXT_CRED_PROTECT), 2);
    EXPECT_EQ(to_fido_opt_t(OPT_OMIT), FIDO_OPT_OMIT);
    EXPECT_EQ(to_fido_opt_t(OPT_FALSE), FIDO_OPT_FALSE);
    EXPECT_EQ(to_fido_opt_t(OPT_TRUE), FIDO_OPT_TRUE);
}

TEST(FidoSetters, AssertionIsPreparedAndFailuresAreLogged) {
    fido_assert_t* assert = newAssertWithRp("idp.example");
    ASSERT_NE(assert, nullptr);
    EXPECT_STREQ(fido_assert_rp_id(assert), "idp.example");
    allowCredential(assert, SecureBuffer(std::string_view("AAEC")));
    // The setter hashes its input itself: the three bytes given here come back from the library as
    // a 32-byte digest.
    setAssertClientDataHash(assert, SecureBuffer(std::string_view("abc")));
    // SHA-256("abc") starts ba 78 16 bf.
    ASSERT_EQ(fido_assert_clientdata_hash_len(assert), 32u);
    EXPECT_EQ(fido_assert_clientdata_hash_ptr(assert)[0], 0xba);
    EXPECT_EQ(fido_assert_clientdata_hash_ptr(assert)[3], 0xbf);
    setAssertUp(assert, OPT_TRUE);

    log::setLevel(log::DEBUG);
    // Capturing starts after the successful setters, so the first captured line belongs to the
    // call that fails.
    test::CaptureStderr capture;
    int code = 0;
    // An empty credential id is refused by the library.
    EXPECT_EQ(thrownClass([&] { allowCredential(assert, SecureBuffer()); }, &code), "FidoException");
    const auto lines = levelsAndTexts(capture.release());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "ERROR fido error: -7 at: fido_assert_allow_cred");
    // The throw above left the assertion with the test, which still has to free it. freeAssert
    // also sets the caller's pointer to null.
    freeAssert(assert);
    EXPECT_EQ(assert, nullptr);
}

TEST(FidoSetters, FailedDigestThrowsWithCodeZero) {
    fido_assert_t* assert = newAssertWithRp("idp.example");
    // The switch is turned off right after the call, before the expectations, because the next
    // test hashes client data as well.
    test_hooks::setClientDataDigestFault(true);
    int fidoCode = -1;
    std::string text;
    EXPECT_EQ(thrownClass([&] { setAssertClientDataHash(assert, SecureBuffer(std::string_view("x"))); }, nullptr,
                          &fidoCode, &text),
              "FidoException");
    test_hooks::setClientDataDigestFault(false);
    EXPECT_EQ(fidoCode, 0);
    EXPECT_EQ(text, "set_clientdata_hash: SHA256 failed.");
    freeAssert(assert);
}

TEST(FidoSetters, CredentialSetters) {
    fido_cred_t* cred = newCredWithRp("idp.example", "IdP");
    setCredType(cred, ALGO_ES256);
    // This overload reads the algorithm back from the credential, so it shows that setCredType
    // really stored it.
    EXPECT_EQ(from_fido_algo_t(cred), ALGO_ES256);
    setCredExtensions(cred, EXT_HMAC_SECRET);
    setCredUser(cred, SecureBuffer(std::string_view("uid")), "alice", "Alice");
    setCredRk(cred, OPT_FALSE);
    setCredClientDataHash(cred, SecureBuffer(std::string_view("abc")));
    // No authenticator has made this credential, so it has no id yet; the helper answers that with
    // an empty string and not with an exception.
    EXPECT_TRUE(credIdBase64(cred).empty());
    freeCred(cred);
    EXPECT_EQ(cred, nullptr);
}

TEST(WebAuthnException, ComponentColonMessage) {
    webauthn::WebAuthnException e(1327, "assert_begin", "Failed trying to do FIDO init.");
    EXPECT_STREQ(e.what(), "assert_begin: Failed trying to do FIDO init.");
    EXPECT_EQ(e.code(), 1327);
}

}  // namespace
}  // namespace qk::fido
