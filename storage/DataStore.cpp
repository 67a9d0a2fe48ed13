#include "storage/DataStore.h"

#include <string>

#ifdef QK_TEST_HOOKS
#include <atomic>
#endif

#include "core/error/ErrorCodes.h"
#include "core/error/ServiceFailureOf.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/Concat.h"
#include "core/util/SecureBuffer.h"
#include "storage/CipherMigration.h"
#include "storage/MasterKey.h"
#include "storage/TransactionScope.h"
#include "storage/tables/CapabilitiesTable.h"
#include "storage/tables/DomainInfoTable.h"
#include "storage/tables/OATHTable.h"
#include "storage/tables/OTPUsageTable.h"
#include "storage/tables/SmartCardsTable.h"
#include "storage/tables/UserBiometricsTable.h"
#include "storage/tables/UserDNTable.h"
#include "storage/tables/UserGroupsTable.h"
#include "storage/tables/UserInfoTable.h"
#include "storage/tables/UsersAliasMapping.h"

namespace qk {

namespace {

const char* const kJournalModeWal = "PRAGMA journal_mode=WAL;";
// The datastore's own transactions carry no table name in their messages.
const std::string kNoSuffix;

// The store key is held in a plain string only for the open; its characters are overwritten
// before the memory is released.
class StoreKey {
 public:
  StoreKey() : text(getMasterKey()) {}
  ~StoreKey() { secureWipe(text.data(), text.size()); }
  StoreKey(const StoreKey&) = delete;
  StoreKey& operator=(const StoreKey&) = delete;

  std::string text;
};

std::string dataStorePath() { return getApplicationDataFilePath(dataStoreFileName); }

}  // namespace

#ifdef QK_TEST_HOOKS
namespace {
std::atomic<test_hooks::DataStoreOpenObserver> openObserver{nullptr};
}  // namespace

void test_hooks::setDataStoreOpenObserver(DataStoreOpenObserver observer) {
  openObserver.store(observer);
}
#endif

DataStore::DataStore() : db(std::make_shared<SqliteDatabase>()) {
  TraceScope scope("DataStore");
#ifdef QK_TEST_HOOKS
  if (const test_hooks::DataStoreOpenObserver observer = openObserver.load()) observer();
#endif
  const std::string path = dataStorePath();
  bool existed = false;
  int rc = 0;
  {
    StoreKey key;
    existed = fileExists(path);
    rc = db->Open(path, SqliteDatabase::OpenReadWriteCreate, key.text);
  }
  if (refusesLogin(rc)) throw ServiceFailureOf<DataStoreException>(rc, "Unable to open the db file '" + path + "'");
  if (rc != 0) throw DataStoreException(rc, "Unable to open the db file '" + path + "'");

  if (existed) {
    // A file whose creation failed after the file itself was made has no schema; every later
    // open would otherwise find it and use it without tables.
    int64_t version = 0;
    checkError(db->GetUserVersion(&version), "Unable to get db version");
    if (version > 0) return;
    logLine(log::WARN, "Datastore file without schema (version ", version, "), creating it");
  }
  giveSchemaToNewFile(path);
}

DataStore::~DataStore() = default;

void DataStore::checkError(int code, const std::string& message) {
  if (refusesLogin(code)) throw ServiceFailureOf<DataStoreException>(code, message);
  if (code != 0) throw DataStoreException(code, message);
}

void DataStore::giveSchemaToNewFile(const std::string& path) {
  const int rc = ensureFilePrivileges(path, false, false);
  if (rc != 0) throw DataStoreException(rc, "Unable to ensure privileges to new db file '" + path + "'");
  CreateSchema();
}

void DataStore::CreateSchema() {
  TraceScope scope(log::TRACE, "CreateSchema");
  if (!db) throw DataStoreException(ZT_EINVAL, "invalid null db");

  int64_t version = 0;
  checkError(db->GetUserVersion(&version), "Unable to get db version");
  if (version > 7) return;

  TransactionScope<DataStoreException>(*db, kNoSuffix, [&] {
    CapabilitiesTable(db, std::string()).createSchema();
    OATHTable(db, std::string()).createSchema();
    checkError(db->SetUserVersion(dataStoreSchemaVersion),
               concat("unable to set schema version to ", dataStoreSchemaVersion));
    UserGroupsTable(db, nullptr).createSchema();
    OTPUsageTable(db, std::string()).createSchema();
    UserBiometricsTable(db, std::string()).createSchema();
    UserInfoTable(db).createSchema();
    SmartCardsTable(db, std::string()).createSchema();
    DomainInfoTable(db).createSchema();
    UsersAliasMapping(db).createSchema();
    UserDNTable(db, nullptr).createSchema();
  });
  checkError(db->Exec(kJournalModeWal), "Unable to execute the pragma journal mode WAL query");
}

void DataStore::UpgradeSchema() {
  TraceScope scope(log::TRACE, "UpgradeSchema");
  if (!db) throw DataStoreException(ZT_EINVAL, "invalid null db");

  int64_t version = 0;
  checkError(db->GetUserVersion(&version), "unable to get datastore version");
  if (version <= 0) {
    // No step leads from "no schema" to version 1; the file gets the current schema at once.
    giveSchemaToNewFile(dataStorePath());
    return;
  }

  while (version >= 1 && version < dataStoreSchemaVersion) {
    switch (version) {
      case 1: SchemaUpdateToVersion2(); break;
      case 2: SchemaUpdateToVersion3(); break;
      case 3: SchemaUpdateToVersion4(); break;
      case 4: SchemaUpdateToVersion5(); break;
      case 5: SchemaUpdateToVersion6(); break;
      case 6: SchemaUpdateToVersion7(); break;
      default: SchemaUpdateToVersion8(); break;
    }
    int64_t next = 0;
    checkError(db->GetUserVersion(&next), "unable to get datastore version");
    // Every step sets its version or throws; a version that did not grow would repeat the step
    // for ever.
    if (next <= version) {
      throw DataStoreException(ZT_EFAIL, concat("unable to upgrade datastore version to ", version + 1));
    }
    version = next;
  }
}

void DataStore::DropDatabase() {
  TraceScope scope("DropDatabase");
  const std::string path = dataStorePath();
  if (!fileExists(path)) return;
  const int rc = removeFile(path);
  if (rc != 0) throw DataStoreException(rc, "unable to detele datastore file");
}

void DataStore::setStepVersion(int64_t version) {
  checkError(db->SetUserVersion(version), concat("unable to upgrade datastore version to ", version));
}

// --- Schema steps ------------------------------------------------------------------------------
//
// The steps with a transaction set their version inside it. In the others each statement stands
// alone, so a step that fails halfway keeps its earlier statements and the old version, and the
// next upgrade runs the whole step again; every statement of those steps can run twice.

void DataStore::SchemaUpdateToVersion2() {
  TraceScope scope(log::TRACE, "SchemaUpdateToVersion2", "Updating datastore to schema version ", 2);
  TransactionScope<DataStoreException>(*db, kNoSuffix, [&] {
    UserGroupsTable(db, nullptr).createSchema();
    OTPUsageTable(db, std::string()).createSchema();
    CapabilitiesTable(db, std::string()).addLastDomainUsedColumn();
    setStepVersion(2);
  });
}

void DataStore::SchemaUpdateToVersion3() {
  TraceScope scope(log::TRACE, "SchemaUpdateToVersion3", "Updating datastore to schema version ", 3);
  TransactionScope<DataStoreException>(*db, kNoSuffix, [&] {
    UserBiometricsTable(db, std::string()).createSchema();
    setStepVersion(3);
  });
}

void DataStore::SchemaUpdateToVersion4() {
  TraceScope scope(log::TRACE, "SchemaUpdateToVersion4", "Updating datastore to schema version ", 4);
  checkError(db->Exec(kJournalModeWal), "unable to set pragma journal mode WAL on datastore");
  setStepVersion(4);
}

void DataStore::SchemaUpdateToVersion5() {
  TraceScope scope(log::TRACE, "SchemaUpdateToVersion5", "Updating datastore to schema version ", 5);
  UserInfoTable(db).createSchema();
  setStepVersion(5);
}

void DataStore::SchemaUpdateToVersion6() {
  TraceScope scope(log::TRACE, "SchemaUpdateToVersion6", "Updating datastore to schema version ", 6);
  UserInfoTable(db).addUpnColumn();
  setStepVersion(6);
}

void DataStore::SchemaUpdateToVersion7() {
  TraceScope scope(log::TRACE, "SchemaUpdateToVersion7", "Updating datastore to schema version ", 7);
  SmartCardsTable(db, std::string()).createSchema();
  UserInfoTable(db).updateSchemaV2();
  UserGroupsTable(db, nullptr).migrateSchema();
  DomainInfoTable(db).createSchema();
  UsersAliasMapping(db).createSchema();
  setStepVersion(7);
}

void DataStore::SchemaUpdateToVersion8() {
  TraceScope scope(log::TRACE, "SchemaUpdateToVersion8", "Updating datastore to schema version ", 8);
  UserDNTable(db, nullptr).createSchema();
  setStepVersion(8);
}

void migrateDatastoreOnPersistentStorage() {
  TraceScope scope("migrateDatastoreOnPersistentStorage");
  const std::string path = getApplicationDataFilePath(dataStoreFileName);
  // No file yet: the first DataStore creates it with the current schema.
  if (!fileExists(path)) return;
  migrateSqliteCiphers(path);
  DataStore store;
  store.UpgradeSchema();
}

}  // namespace qk
