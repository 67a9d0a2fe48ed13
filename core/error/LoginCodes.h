#pragma once

// Login codes of the validators. They have no rows in the error table: the texts the PAM front
// end shows for them are chosen by code.

namespace qk {

inline constexpr int ZT_VALIDATION_INTERNAL_ERROR = 1425;
inline constexpr int ZT_LOGIN_TIMED_OUT = 1426;
inline constexpr int ZT_PASSWORD_FIELD_EMPTY = 1428;
inline constexpr int ZT_CAPABILITY_DATA_INCOMPLETE = 1430;
inline constexpr int ZT_PASSCODE_FIELD_EMPTY = 1431;
inline constexpr int ZT_ANSWER_FIELD_EMPTY = 1432;
inline constexpr int ZT_LOGIN_DENIED = 1433;
inline constexpr int ZT_FIDO_CREDENTIAL_NOT_VALID = 1434;
inline constexpr int ZT_PASSCODE_ALREADY_USED = 1435;
inline constexpr int ZT_LOGIN_CANCELLED = 1436;
inline constexpr int ZT_CREDENTIAL_REJECTED = 1438;
inline constexpr int ZT_FIDO_PIN_INVALID = 1439;
inline constexpr int ZT_FIDO_PIN_REQUIRED = 1440;
inline constexpr int ZT_FIDO_ASSERTION_FAILED = 1443;

// Whether an aborted login keeps `code` as its login code; every other code is reported as
// ZT_VALIDATION_INTERNAL_ERROR.
constexpr bool isKeptLoginCode(int code) noexcept {
    switch (code) {
        case 1137: case 1138:
        case 1326: case 1327: case 1328: case 1337:
        case 1384: case 1386: case 1388:
        case 1426: case 1427: case 1428: case 1429: case 1430: case 1431: case 1432:
        case 1435: case 1436: case 1437: case 1438: case 1439: case 1440:
        case 1443: case 1444:
            return true;
        default:
            return false;
    }
}

}  // namespace qk
