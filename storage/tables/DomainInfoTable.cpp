/*
 * Keeps pairs of a domain's DNS name and flat name and translates either one into the other. The
 * public methods reject empty names, then hand over to one shared lookup or one shared delete,
 * where a NameKind tells which column the given name belongs to. Storing a pair first checks
 * whether it is already there and replaces conflicting rows if not.
 */
#include "storage/tables/DomainInfoTable.h"

#include "core/error/ErrorCodes.h"
#include "storage/sqlite/SqliteStatement.h"

namespace qk {

namespace {

// Each name is unique by itself, not just the pair, so a lookup by either column finds at most one
// row. NOCASE makes these comparisons ignore the case of ASCII letters.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS domain_info (dns_name TEXT NOT NULL UNIQUE COLLATE NOCASE, "
    "flat_name TEXT NOT NULL UNIQUE COLLATE NOCASE, PRIMARY KEY(dns_name, flat_name));";

const char* const kSelectFlatByDns = "SELECT flat_name FROM domain_info WHERE dns_name=?;";
const char* const kSelectDnsByFlat = "SELECT dns_name FROM domain_info WHERE flat_name=?;";
const char* const kDeleteByFlat = "DELETE FROM domain_info WHERE flat_name=?;";
const char* const kDeleteByDns = "DELETE FROM domain_info WHERE dns_name=?;";
const char* const kExists =
    "SELECT 1 FROM domain_info WHERE dns_name=? AND flat_name=? LIMIT 1;";
// REPLACE deletes every row that conflicts on either name. With (a.test, A) and (b.test, B)
// stored, inserting (a.test, B) removes both and leaves one row.
const char* const kInsert =
    "INSERT OR REPLACE INTO domain_info (dns_name, flat_name) VALUES(?, ?);";

const char* const kPrepareFailed = "unable to prepare statement";
const char* const kBindFailed = "unable to bind domain name parameter on domain info table";
const char* const kExecuteFailed = "unable to execute statement on domain info table";

const char* const kDnsEmpty = "domain_dns parameter empty";
const char* const kFlatEmpty = "domain_flat parameter empty";

void checkName(const std::string& name, const char* message) {
  if (name.empty()) throw DataStoreTableException(ZT_EINVAL, message);
}

}  // namespace

void DomainInfoTable::createSchema() {
  checkError(db->Exec(kCreateTable), "unable to create domain info table");
}

std::string DomainInfoTable::getFlatName(const std::string& dnsName) {
  checkName(dnsName, kDnsEmpty);
  return lookupDomainName(NameKind::Dns, dnsName);
}

std::string DomainInfoTable::getDnsName(const std::string& flatName) {
  checkName(flatName, kFlatEmpty);
  return lookupDomainName(NameKind::Flat, flatName);
}

void DomainInfoTable::removeByFlatName(const std::string& flatName) {
  checkName(flatName, kFlatEmpty);
  removeDomainInfo(NameKind::Flat, flatName);
}

void DomainInfoTable::removeByDnsName(const std::string& dnsName) {
  checkName(dnsName, kDnsEmpty);
  removeDomainInfo(NameKind::Dns, dnsName);
}

// The flat name comes first in the arguments but second in both statements. Both are strings, so a
// swapped call compiles and stores the names in the wrong columns.
void DomainInfoTable::setDomainInfo(const std::string& flatName, const std::string& dnsName) {
  checkName(flatName, kFlatEmpty);
  checkName(dnsName, kDnsEmpty);

  {
    // The comparison ignores case, so a pair that differs only in case counts as stored and is not
    // rewritten. The block ends this statement's life before the insert is prepared.
    SqliteStatement exists;
    checkError(exists.Prepare(*db, kExists), "unable to prepare exists statement");
    checkError(exists.BindText(1, dnsName), kBindFailed);
    checkError(exists.BindText(2, flatName), kBindFailed);
    bool done = false;
    checkError(exists.Step(&done), "unable to execute exists statement on domain info table");
    if (!done) return;  // stored already; its spelling stays
  }

  SqliteStatement insert;
  checkError(insert.Prepare(*db, kInsert), kPrepareFailed);
  checkError(insert.BindText(1, dnsName), kBindFailed);
  checkError(insert.BindText(2, flatName), kBindFailed);
  checkError(insert.Execute(), kExecuteFailed);
}

// `kind` describes the name passed in, and the result is the other one: Dns selects flat_name,
// Flat selects dns_name. An unknown name throws ZT_ENOTFOUND, so callers never get an empty string
// to mean "not found".
std::string DomainInfoTable::lookupDomainName(NameKind kind, const std::string& name) {
  SqliteStatement statement;
  checkError(statement.Prepare(*db, kind == NameKind::Dns ? kSelectFlatByDns : kSelectDnsByFlat),
             kPrepareFailed);
  checkError(statement.BindText(1, name), kBindFailed);
  bool done = false;
  checkError(statement.Step(&done), kExecuteFailed);
  if (done) throw DataStoreTableException(ZT_ENOTFOUND, "domain info by domain name not found");

  std::string other;
  checkError(statement.ColumnText(0, &other), "unable to get domain name on domain info table");
  return other;
}

// Deletes the whole pair, so afterwards neither name can be looked up. A name that isn't stored
// matches no row, which SQLite doesn't treat as an error.
void DomainInfoTable::removeDomainInfo(NameKind kind, const std::string& name) {
  SqliteStatement statement;
  checkError(statement.Prepare(*db, kind == NameKind::Flat ? kDeleteByFlat : kDeleteByDns),
             kPrepareFailed);
  checkError(statement.BindText(1, name), kBindFailed);
  checkError(statement.Execute(), kExecuteFailed);
}

}  // namespace qk
