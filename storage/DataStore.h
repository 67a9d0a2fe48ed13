#pragma once

// The datastore: the encrypted file ".ztdata" in the application-data directory in which the
// PAM modules keep what they learned about users (capabilities, OATH settings, used codes,
// identities, groups, distinguished names, domains, smart cards, biometric records, aliases), so
// that a login still works while the identity provider cannot be reached.
//
//   DataStore store;                               // opens (creating the file when needed)
//   CapabilitiesTable table(store.db, userName);   // tables share the connection
//   ...
//   // both go at the end of the operation; the connection closes with its last holder
//
// A DataStore lives for one operation: there is no long-lived connection and no lock of our
// own. Several processes share the file through SQLite's locking, the busy handler and the WAL
// journal.
//
// The schema version is the file's user_version: 8 is current, 0 means no schema. A new file is
// created at version 8. A file of an older version is used at that version until the setup
// helper upgrades it (migrateDatastoreOnPersistentStorage), one version at a time.
//
// Failures of the file itself throw qk::DataStoreException; the tables' schema operations throw
// their own qk::DataStoreTableException.

#include <cstdint>
#include <memory>
#include <string>

#include "storage/DataStoreExceptions.h"
#include "storage/sqlite/SqliteDatabase.h"

namespace qk {

// The datastore's file name in the application-data directory.
inline constexpr const char dataStoreFileName[] = ".ztdata";
// The schema version that CreateSchema gives a file and UpgradeSchema brings a file to.
inline constexpr int64_t dataStoreSchemaVersion = 8;

class DataStore final {
 public:
  // Opens the datastore with the store key (getMasterKey). A new file is given mode 0600,
  // owner root:root and the SELinux context, then the current schema. So is a file found
  // without schema (version 0 or below: its creation failed midway). Any other existing file
  // is used at the version it holds. Throws qk::DataStoreException, or qk::WrappedException
  // when the path or the key cannot be had.
  DataStore();
  // Not virtual: a DataStore is always made and destroyed as itself.
  ~DataStore();
  DataStore(const DataStore&) = delete;
  DataStore& operator=(const DataStore&) = delete;

  // Creates all ten tables and sets version 8 in one immediate transaction, then switches the
  // journal to WAL; nothing when the stored version is above 7.
  void CreateSchema();
  // Brings a file of version 1 to 7 up to 8, one version at a time. A file without schema
  // (version 0 or below) is treated as the constructor treats it; a version of 8 or more is
  // left alone.
  void UpgradeSchema();
  // Throws qk::DataStoreException(code, message) when code is not 0.
  virtual void checkError(int code, const std::string& message);

  // Deletes the datastore file; a missing file is no failure.
  static void DropDatabase();

  // The open connection; table objects are built on it.
  std::shared_ptr<SqliteDatabase> db;

 private:
  // Mode, owner and SELinux context of the datastore file, then the current schema.
  void giveSchemaToNewFile(const std::string& path);

  void SchemaUpdateToVersion2();
  void SchemaUpdateToVersion3();
  void SchemaUpdateToVersion4();
  void SchemaUpdateToVersion5();
  void SchemaUpdateToVersion6();
  void SchemaUpdateToVersion7();
  void SchemaUpdateToVersion8();
  // Ends every step: sets the step's version, checked with the step's message.
  void setStepVersion(int64_t version);
};

// Run by the setup helper: re-encrypts an existing datastore file with the current cipher
// settings (migrateSqliteCiphers), then opens it and upgrades its schema. Nothing happens when
// there is no file; the first DataStore creates it. Throws what the migration and the datastore
// throw.
void migrateDatastoreOnPersistentStorage();

#ifdef QK_TEST_HOOKS
namespace test_hooks {
// Called on the opening thread at the start of every DataStore construction (each one a keyed
// open with its key derivation); nullptr removes it.
using DataStoreOpenObserver = void (*)();
void setDataStoreOpenObserver(DataStoreOpenObserver observer);
}  // namespace test_hooks
#endif

}  // namespace qk
