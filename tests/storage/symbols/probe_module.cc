// A small shared object with the SQLite wrapper inside, built the way the PAM modules are: it
// exports only its own entry point (probe_module.map), so a host that already has the system
// libsqlite3 loaded never binds to our copy of SQLCipher, nor we to theirs.
#include <string>

#include "storage/sqlite/SqliteDatabase.h"

extern "C" __attribute__((visibility("default"))) int qk_probe_create_store(const char* path, const char* key) {
  qk::SqliteDatabase db;
  int rc = db.Open(path, qk::SqliteDatabase::OpenReadWriteCreate, key);
  if (rc == 0) rc = db.Exec("CREATE TABLE IF NOT EXISTS probe(a); INSERT INTO probe VALUES(1);");
  return rc;
}
