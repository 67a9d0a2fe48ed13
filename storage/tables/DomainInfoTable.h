#pragma once

// The two names under which each known directory domain goes: its DNS name and its flat name.
// Each name belongs to exactly one pair, so either can be looked up from the other while the
// directory or the identity provider cannot be reached.
//
//   DomainInfoTable table(dataStore.db);
//   table.setDomainInfo("CORP", "corp.example.com");
//   std::string flat = table.getFlatName("Corp.Example.Com");  // "CORP"
//
// Names match without regard to the case of ASCII letters and are stored as given. Every
// failure is a qk::DataStoreTableException carrying the wrapper's code and a fixed message
// naming the failed step; an empty name is 1046 and an unknown one 1135.

#include <memory>
#include <string>
#include <utility>

#include "storage/DataStoreTable.h"

namespace qk {

class DomainInfoTable final : public DataStoreTable {
 public:
  explicit DomainInfoTable(std::shared_ptr<SqliteDatabase> database)
      : DataStoreTable(std::move(database)) {}
  ~DomainInfoTable() = default;

  // Table domain_info: both names unique, the pair the primary key.
  void createSchema() override;

  std::string getFlatName(const std::string& dnsName);
  std::string getDnsName(const std::string& flatName);
  // Stores the pair unless it is stored already (in any letter case, which then stays). A
  // stored pair that shares either name with the new one is replaced by it.
  void setDomainInfo(const std::string& flatName, const std::string& dnsName);
  // A name that is not stored removes nothing and is no failure.
  void removeByFlatName(const std::string& flatName);
  void removeByDnsName(const std::string& dnsName);

 private:
  enum class NameKind { Dns, Flat };

  // The other name of the pair whose `kind` name is `name`.
  std::string lookupDomainName(NameKind kind, const std::string& name);
  void removeDomainInfo(NameKind kind, const std::string& name);
};

}  // namespace qk
