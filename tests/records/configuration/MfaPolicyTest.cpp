#include "records/MfaPolicy.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"

namespace qk {
namespace {

struct PolicyText {
    MfaPolicy policy;
    const char* text;
};

TEST(MfaPolicyText, ToString) {
    const PolicyText cases[] = {
        {BypassMfa, "bypass_mfa"},
        {RequestMfa, "request_mfa"},
        {static_cast<MfaPolicy>(2), "bypass_mfa"},
        {static_cast<MfaPolicy>(-1), "bypass_mfa"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policyToString(c.policy), c.text) << "value " << static_cast<int>(c.policy);
    }
}

TEST(MfaPolicyText, FromStringAndBack) {
    const PolicyText cases[] = {{BypassMfa, "bypass_mfa"}, {RequestMfa, "request_mfa"}};
    for (const auto& c : cases) {
        EXPECT_EQ(policyFromString(c.text), c.policy) << c.text;
        EXPECT_EQ(policyToString(policyFromString(c.text)), c.text);
    }
    EXPECT_EQ(static_cast<int>(BypassMfa), 0);
    EXPECT_EQ(static_cast<int>(RequestMfa), 1);
}

TEST(MfaPolicyText, FromStringRejectsAnyOtherText) {
    const char* rejected[] = {"Request_mfa", "REQUEST_MFA", "Bypass_Mfa", "", " request_mfa",
                              "request_mfa ", "request-mfa", "bypass"};
    for (const char* text : rejected) {
        try {
            policyFromString(text);
            ADD_FAILURE() << "accepted \"" << text << "\"";
        } catch (const JsonException& e) {
            EXPECT_EQ(e.code(), ZT_JSON_PARSE);
            EXPECT_EQ(std::string(e.what()),
                      std::string("JSON Validation: ") + text + " unsupported group policy");
        }
    }
}

}  // namespace
}  // namespace qk
