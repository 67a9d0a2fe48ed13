/*
 * Pins the error table and the functions around it to literal values. The first cases check the
 * shape of the table, sampled rows and the named constants; the later ones check the lookup by
 * code, the conversions from errno and file system values, and the text form of SystemError.
 * Codes, names and positions are written out as numbers and strings, so a moved or renumbered row
 * shows up as a failure here.
 */
#include "core/error/ErrorTable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

namespace qk {
namespace {

TEST(ErrorTable, RowsAscendAndEndWithTheTerminator) {
    // errorTableSize counts the terminator, so the last real row stands at errorTableSize - 2.
    const ErrorInfo& last = errorTable[errorTableSize - 1];
    EXPECT_EQ(last.code, 0);
    EXPECT_EQ(last.name, nullptr);
    EXPECT_EQ(last.message, nullptr);

    std::set<std::string> names;
    // The bound i + 1 < errorTableSize stops before the terminator, whose null name and message
    // would fail the checks below.
    for (std::size_t i = 0; i + 1 < errorTableSize; ++i) {
        const ErrorInfo& row = errorTable[i];
        ASSERT_NE(row.name, nullptr) << "row " << i;
        ASSERT_NE(row.message, nullptr) << "row " << i;
        EXPECT_NE(row.code, 0) << "row " << i;
        EXPECT_EQ(std::strncmp(row.name, "ZT_", 3), 0) << row.name;
        EXPECT_GT(std::strlen(row.message), 0u) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << "duplicate name " << row.name;
        if (i > 0) {
            // Codes may repeat only as neighbours with the value 1061, as in rows 12 and 13; any
            // other step has to go up.
            const ErrorInfo& previous = errorTable[i - 1];
            // Only 1061 stands twice.
            if (row.code == previous.code) {
                EXPECT_EQ(row.code, 1061) << row.name;
            } else {
                EXPECT_GT(row.code, previous.code) << row.name;
            }
        }
    }
    // With 63 distinct names the real rows have the indexes 0 to 62, and the terminator is row 63.
    // Adding a row means changing this number.
    EXPECT_EQ(names.size(), 63u);
}

// The index is part of the expectation: a row inserted near the front shifts the later samples
// even when their own content is unchanged.
TEST(ErrorTable, RowsReadLiterally) {
    struct Case {
        std::size_t index;
        int code;
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {0, 1025, "ZT_EPERM", "Operation not permitted"},
        {10, 1046, "ZT_EINVAL", "Invalid argument"},
        {12, 1061, "ZT_EALREADY", "Already in progress"},
        {13, 1061, "ZT_EOVERFLOW", "Value too large to be stored in data type"},
        {17, 1137, "ZT_EFAIL", "Failed"},
        {28, 1250, "ZT_SQLITE_DATABASE_NOTADB", "SQL database file opened that is not a database"},
        {43, 1337, "ZT_HTTP_TIMEOUT_ERROR", "The operation timed out"},
        {44, 1338, "ZT_HTTP_AUTHENTICATION_ERROR", "The server returned an authorization error"},
        {52, 1382, "ZT_AUTH_STATUS_PASS_EXPIRED", "The user's password is expired"},
        {61, 1391, "ZT_AUTH_STATUS_NO_USERS_AVAILABLE", "No users available."},
        {62, 1392, "ZT_AUTH_STATUS_ACCOUNT_EXPIRED", "The user's account has expired."},
    };
    for (const Case& c : cases) {
        const ErrorInfo& row = errorTable[c.index];
        EXPECT_EQ(row.code, c.code) << c.name;
        EXPECT_STREQ(row.name, c.name);
        EXPECT_STREQ(row.message, c.message);
    }
}

TEST(ErrorTable, NamedConstantsMatchTheirRows) {
    struct Case {
        int constant;
        const char* name;
    };
    const Case cases[] = {
        {ZT_EPERM, "ZT_EPERM"},           {ZT_EINVAL, "ZT_EINVAL"},
        {ZT_ENOTIMPL, "ZT_ENOTIMPL"},     {ZT_ENOTFOUND, "ZT_ENOTFOUND"},
        {ZT_EFAIL, "ZT_EFAIL"},           {ZT_JSON_PARSE, "ZT_JSON_PARSE"},
        {ZT_SQLITE_CANTOPEN, "ZT_SQLITE_CANTOPEN"}, {ZT_HASH_FAIL, "ZT_HASH_FAIL"},
        {ZT_HTTP_INVALID_URL, "ZT_HTTP_INVALID_URL"},
        {ZT_AUTH_STATUS_ACCOUNT_EXPIRED, "ZT_AUTH_STATUS_ACCOUNT_EXPIRED"},
    };
    // A constant without a row leads to the terminator, whose name is null. EXPECT_STREQ accepts a
    // null pointer and reports a mismatch, so such a case fails without a crash.
    for (const Case& c : cases) EXPECT_STREQ(findErrorInfo(&c.constant)->name, c.name);
    // The SQLite codes are the library's own result codes added to a base: 5 is SQLITE_BUSY and 26
    // is SQLITE_NOTADB.
    EXPECT_EQ(ZT_SQLITE_DATABASE_BUSY, ZT_SQLITE_BASE + 5);
    EXPECT_EQ(ZT_SQLITE_DATABASE_NOTADB, ZT_SQLITE_BASE + 26);
}

// The lookup does not return null. For the doubled code 1061 it gives the first of the two rows,
// ZT_EALREADY, and a code without a row gives the terminator, so callers tell a miss by the null
// name or the code 0.
TEST(FindErrorInfo, FindsRowsAndFallsBackToTheTerminator) {
    struct Case {
        int code;
        const char* name;  // nullptr: the terminating row
        const char* message;
    };
    const Case cases[] = {
        {1025, "ZT_EPERM", "Operation not permitted"},
        {1137, "ZT_EFAIL", "Failed"},
        {1061, "ZT_EALREADY", "Already in progress"},
        {1392, "ZT_AUTH_STATUS_ACCOUNT_EXPIRED", "The user's account has expired."},
        {1425, nullptr, nullptr},
        {0, nullptr, nullptr},
        {1024, nullptr, nullptr},
        {-1, nullptr, nullptr},
        {4098, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const int code = c.code;
        const ErrorInfo* row = findErrorInfo(&code);
        ASSERT_NE(row, nullptr);
        if (c.name == nullptr) {
            // Compares addresses: the result must be the terminator inside the table, not a copy
            // or another empty row.
            EXPECT_EQ(row, &errorTable[errorTableSize - 1]) << c.code;
            EXPECT_EQ(row->code, 0);
        } else {
            EXPECT_EQ(row->code, c.code);
            EXPECT_STREQ(row->name, c.name);
            EXPECT_STREQ(row->message, c.message);
        }
    }
    // A null pointer is not treated as an unknown code: it gives the first row, ZT_EPERM, and not
    // the terminator.
    EXPECT_EQ(findErrorInfo(nullptr), &errorTable[0]);
}

// Both conversions keep 0 as success and shift the other values tested: ENOENT is 2 and becomes
// 1024 + 2 = 1026, while file system error 2 becomes 4096 + 2 = 4098. The first has a row in the
// table; the second has none and ends at the terminator.
TEST(ErrorCodeConversions, ErrnoAndFileSystemValues) {
    EXPECT_EQ(errnoToErrorCode(0), 0);
    EXPECT_EQ(errnoToErrorCode(ENOENT), 1026);
    EXPECT_EQ(errnoToErrorCode(EINVAL), ZT_EINVAL);
    const int fromErrno = errnoToErrorCode(ENOENT);
    EXPECT_STREQ(findErrorInfo(&fromErrno)->name, "ZT_ENOENT");

    EXPECT_EQ(fsErrorToErrorCode(0), 0);
    EXPECT_EQ(fsErrorToErrorCode(2), 4098);
    const int fromFs = fsErrorToErrorCode(2);
    EXPECT_EQ(findErrorInfo(&fromFs)->code, 0);
}

TEST(ErrorCodeConversions, ServerUnreachable) {
    for (int code : {1326, 1327, 1328, 1337}) EXPECT_TRUE(isServerUnreachable(code)) << code;
    // Most of these values border on the accepted ones, so a range check such as 1326 to 1337 in
    // place of the four single codes would fail at 1329, 1330 and 1336.
    for (int code : {0, 1024, 1325, 1329, 1330, 1336, 1338, 1139}) EXPECT_FALSE(isServerUnreachable(code)) << code;
}

TEST(ErrorCodeConversions, SystemErrorMessage) {
    EXPECT_EQ(systemErrorMessage(ENOENT), "No such file or directory");
    EXPECT_EQ(systemErrorMessage(EACCES), "Permission denied");
    // For 0 and for a number unknown to the system the wording is left open; the text just must
    // not be empty.
    EXPECT_FALSE(systemErrorMessage(0).empty());
    EXPECT_FALSE(systemErrorMessage(99999).empty());
}

// The format gives the code in decimal and in lowercase hex without padding, and puts the message
// between single quotes without escaping, as "it's" shows. The value 0x100000000 does not fit into
// 32 bits, so it would come out as 0 if the code were narrowed on the way.
TEST(SystemError, FormatAndSuccess) {
    struct Case {
        std::int64_t code;
        const char* message;
        const char* text;
        bool succeeded;
    };
    const Case cases[] = {
        {1046, "bad", "error:  1046 (0x416) - 'bad'", false},
        {0, "", "error:  0 (0x0) - ''", true},
        {255, "it's", "error:  255 (0xff) - 'it's'", false},
        {0x100000000LL, "wide", "error:  4294967296 (0x100000000) - 'wide'", false},
    };
    for (const Case& c : cases) {
        const err::SystemError error(c.message, c.code);
        EXPECT_EQ(error.format(), c.text);
        EXPECT_EQ(error.succeeded(), c.succeeded) << c.text;
    }
    EXPECT_TRUE(err::SystemError().succeeded());
}

}  // namespace
}  // namespace qk
