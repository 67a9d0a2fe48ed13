#pragma once

// The smart cards known for one user (by UPN): reader, card, provider and container names, an
// instance identifier, whether the card is virtual, and when it was last used.
//
//   SmartCardsTable cards(dataStore.db, upn);
//   cards.SetSmartcard(entry);          // known, never used yet
//   cards.updateLastTimeUsed(entry);    // used now
//   SmartcardEntry last = cards.getLastUsedSmartcard();
//
// A user has one card per (reader, card, container); the provider is not part of that key.
// Every comparison is exact, letter case included. Every failure is a
// qk::DataStoreTableException carrying the wrapper's code and a fixed message naming the step.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/DataStoreTable.h"
#include "storage/sqlite/SqliteStatement.h"

namespace qk {

struct SmartcardEntry {
  std::string reader;
  std::string card;
  std::string provider;
  std::string container;
  std::string instance_id;
  bool is_virtual = false;
};

class SmartCardsTable final : public DataStoreTable {
 public:
  SmartCardsTable(std::shared_ptr<SqliteDatabase> database, std::string userUpn)
      : DataStoreTable(std::move(database)), _userupn(std::move(userUpn)) {}
  ~SmartCardsTable() = default;

  // Table smartcards and its unique index on (userupn, reader, card, container).
  void createSchema() override;

  // Stores the card as never used, replacing the user's card of the same reader, card and
  // container.
  void SetSmartcard(const SmartcardEntry& entry);
  // Marks the card (matched on reader, card, provider and container) as used now; a card that
  // is not stored changes nothing.
  void updateLastTimeUsed(const SmartcardEntry& entry);
  // Forgets all of the user's cards.
  void removeValues();
  // The user's card used most recently; 1135 when none was ever used.
  SmartcardEntry getLastUsedSmartcard();
  // All of the user's cards, in no particular order; empty when there are none.
  std::vector<SmartcardEntry> getSmartcards();
  // The current row of a statement selecting reader, card, provider, container, instance_id and
  // is_virtual, in this order.
  SmartcardEntry getSmartcardEntryFromCursor(SqliteStatement& statement);

 private:
  void checkUser() const;

  std::string _userupn;
};

}  // namespace qk
