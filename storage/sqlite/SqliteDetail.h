#pragma once

// Pieces of the SQLite wrapper shared by its sources (the connection, the statement and the
// cipher migration). Not for use outside storage/sqlite.

#include <string>

namespace qk::sqlite_detail {

// The key-derivation iteration count applied on every keyed open. SQLCipher does not store it
// in the file, so a connection that does not set it cannot read the store.
inline constexpr const char kdfIterValue[] = "16000";
// "%s" stands for kdfIterValue.
inline constexpr const char kdfIterPragma[] = "PRAGMA kdf_iter = '%s';";
// The first read of a keyed connection: it fails with SQLITE_NOTADB when the key is wrong.
inline constexpr const char keyCheckSql[] = "SELECT 1 FROM sqlite_master LIMIT 1";

// A pragma template with its "%s" replaced by kdfIterValue.
std::string withKdfIter(const char* pragmaTemplate);

// Logs "SQLite error: <result>" at DEBUG and answers result + 1224.
int mapSqliteResult(int result);

// SQLite's busy handler: up to 10 waits of 40 ms for one busy event, then SQLITE_BUSY.
// ZT_ELINKED when the store or one of its side files is a symbolic link or a file with more
// than one hard link; 0 otherwise (missing files included).
int checkStoreFilesAreNoLinks(const std::string& path);

int sqliteBusyHandler(void* unused, int calls);

}  // namespace qk::sqlite_detail
