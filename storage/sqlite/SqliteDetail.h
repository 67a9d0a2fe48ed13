#pragma once

// Pieces of the SQLite wrapper shared by its sources (the connection, the statement and the
// cipher migration). Not for use outside storage/sqlite.

#include <string>

struct sqlite3;

namespace qk::sqlite_detail {

// The key-derivation iteration count applied on every keyed open. SQLCipher does not store it
// in the file, so a connection that does not set it cannot read the store.
inline constexpr const char kdfIterValue[] = "16000";
// The same count as a number, for the page keys derived outside SQLCipher.
inline constexpr int kdfIterCount = 16000;
// "%s" stands for kdfIterValue.
inline constexpr const char kdfIterPragma[] = "PRAGMA kdf_iter = '%s';";
// The first read of a keyed connection: it fails with SQLITE_NOTADB when the key is wrong.
inline constexpr const char keyCheckSql[] = "SELECT 1 FROM sqlite_master LIMIT 1";

// A pragma template with its "%s" replaced by kdfIterValue.
std::string withKdfIter(const char* pragmaTemplate);

// Logs "SQLite error: <result>" at DEBUG and answers result + 1224.
int mapSqliteResult(int result);
// The same for a result of `db`, except that a file that could not be opened for want of
// descriptors (EMFILE, ENFILE: SQLite says only SQLITE_CANTOPEN or SQLITE_IOERR) answers
// 1024 + errno, so that running out of descriptors is told apart from a missing store.
int mapSqliteResult(int result, sqlite3* db);
// What a failed open(2) of one of the store's own files answers: 1024 + errno for EMFILE and
// ENFILE, else SQLITE_CANTOPEN mapped.
int mapOpenFailure(int error);

// SQLite's busy handler: up to 10 waits of 40 ms for one busy event, then SQLITE_BUSY.
// ZT_ELINKED when the store or one of its side files is a symbolic link or a file with more
// than one hard link; 0 otherwise (missing files included).
int checkStoreFilesAreNoLinks(const std::string& path);

int sqliteBusyHandler(void* unused, int calls);

}  // namespace qk::sqlite_detail
