/*
 * Gives the program one number space, in which failures of the operating system, SQLite, the
 * file-system library and the program itself travel as a plain int. A raw code enters its range by
 * adding that source's base and leaves it by subtracting the base again, as isResourceExhaustion
 * does for errno values. Exceptions carry the result in code(), where callers compare it or look
 * up its row. The constants are compile-time values, so they can serve as case labels.
 */
#pragma once

// Program error codes. 0 is success; 1024 + errno are system errors, 1224 + the SQLite result
// code are database results, 4096 + value are file-system library errors. The named codes
// below are the rows of the error table (see ErrorTable.h for their names and messages).

namespace qk {

inline constexpr int ZT_SUCCESS = 0;
// Base of system errors (1024 + errno); 1024 itself is the general-purpose code.
inline constexpr int ZT_ERRNO_BASE = 1024;
// Base of SQLite and SQLCipher results (1224 + result code).
inline constexpr int ZT_SQLITE_BASE = 1224;
// Base of file-system library errors (4096 + value).
inline constexpr int ZT_FS_BASE = 4096;

// The system codes are written as finished sums: 1025 is 1024 + 1, EPERM on Linux, and ZT_EINVAL
// is 1024 + 22.
inline constexpr int ZT_EPERM = 1025;
inline constexpr int ZT_ENOENT = 1026;
inline constexpr int ZT_ESRCH = 1027;
inline constexpr int ZT_EINTR = 1028;
inline constexpr int ZT_ENOEXEC = 1032;
inline constexpr int ZT_EBADF = 1033;
inline constexpr int ZT_ENOMEM = 1036;
inline constexpr int ZT_EACCES = 1037;
inline constexpr int ZT_EEXIST = 1041;
inline constexpr int ZT_ENOTDIR = 1044;
inline constexpr int ZT_EINVAL = 1046;
inline constexpr int ZT_ERANGE = 1058;
// Shares its value with the next constant, so one switch cannot have a case for both, and a
// comparison cannot tell them apart.
inline constexpr int ZT_EALREADY = 1061;
inline constexpr int ZT_EOVERFLOW = 1061;
inline constexpr int ZT_ENOTIMPL = 1134;
inline constexpr int ZT_ENOTFOUND = 1135;
inline constexpr int ZT_EOUTOFRANGE = 1136;
// isKeptLoginCode lists 1137 and 1138 as literals, so a new value here has to be copied there.
inline constexpr int ZT_EFAIL = 1137;
inline constexpr int ZT_ENOATTEMPTSLEFT = 1138;
inline constexpr int ZT_ETIMEOUT = 1139;
inline constexpr int ZT_JSON_PARSE = 1175;
inline constexpr int ZT_JSON_GENERATE = 1176;
inline constexpr int ZT_JSON_INVALID_TREE = 1177;
inline constexpr int ZT_JSON_INVALID_TYPE = 1178;
// SQLite's own result plus 1224: busy is 5, hence 1229, and not-a-database is 26, hence 1250.
inline constexpr int ZT_SQLITE_DATABASE_BUSY = 1229;
inline constexpr int ZT_SQLITE_READONLY = 1232;
inline constexpr int ZT_SQLITE_DATABASE_CORRUPT = 1235;
inline constexpr int ZT_SQLITE_CANTOPEN = 1238;
inline constexpr int ZT_SQLITE_DATABASE_NOTADB = 1250;
inline constexpr int ZT_HASH_DIGEST_NOT_SUPPORTED = 1275;
inline constexpr int ZT_HASH_FAIL = 1276;
inline constexpr int ZT_HTTP_INVALID_URL = 1325;
// isServerUnreachable accepts this code, the next two and 1337; the certificate codes 1333 to 1336
// stay outside it.
inline constexpr int ZT_HTTP_CANNOT_RESOLVE_NAME = 1326;
inline constexpr int ZT_HTTP_CANNOT_CONNECT = 1327;
inline constexpr int ZT_HTTP_CONNECTION_FAILED = 1328;
inline constexpr int ZT_HTTP_INVALID_REQUEST = 1329;
inline constexpr int ZT_HTTP_INVALID_RESPONSE = 1330;
inline constexpr int ZT_HTTP_INVALID_HEADER = 1331;
inline constexpr int ZT_HTTP_HEADER_NOT_FOUND = 1332;
inline constexpr int ZT_HTTP_CERT_INVALID_CA = 1333;
inline constexpr int ZT_HTTP_CERT_INVALID_CN = 1334;
inline constexpr int ZT_HTTP_CERT_INVALID_DATE = 1335;
inline constexpr int ZT_HTTP_CERT_ERROR = 1336;
inline constexpr int ZT_HTTP_TIMEOUT_ERROR = 1337;
inline constexpr int ZT_HTTP_AUTHENTICATION_ERROR = 1338;
// Of this block an aborted login keeps 1384, 1386 and 1388; 1381, for example, is turned into
// 1425.
inline constexpr int ZT_AUTH_STATUS_NOT_FOUND = 1375;
inline constexpr int ZT_AUTH_STATUS_INVALID = 1376;
inline constexpr int ZT_AUTH_STATUS_INVALID_GROUP = 1377;
inline constexpr int ZT_AUTH_STATUS_INVALID_OTP = 1378;
inline constexpr int ZT_AUTH_STATUS_INVALID_KBA = 1379;
inline constexpr int ZT_AUTH_STATUS_INVALID_PIN = 1380;
inline constexpr int ZT_AUTH_STATUS_INVALID_USER_PASS = 1381;
inline constexpr int ZT_AUTH_STATUS_PASS_EXPIRED = 1382;
inline constexpr int ZT_AUTH_STATUS_PASS_MUST_CHANGE = 1383;
inline constexpr int ZT_AUTH_STATUS_LOCK_OUT = 1384;
inline constexpr int ZT_AUTH_STATUS_DISABLED = 1385;
inline constexpr int ZT_AUTH_STATUS_SERVER_ERROR = 1386;
inline constexpr int ZT_AUTH_STATUS_SERVICE_UNAVAILABLE = 1387;
inline constexpr int ZT_AUTH_STATUS_FAILED = 1388;
inline constexpr int ZT_AUTH_STATUS_UNKNOWN = 1389;
inline constexpr int ZT_AUTH_OFFLINE_NOT_FOUND = 1390;
inline constexpr int ZT_AUTH_STATUS_NO_USERS_AVAILABLE = 1391;
inline constexpr int ZT_AUTH_STATUS_ACCOUNT_EXPIRED = 1392;

}  // namespace qk
