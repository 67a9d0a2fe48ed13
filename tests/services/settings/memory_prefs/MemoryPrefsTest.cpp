/*
 * Checks how values kept in memory per owner and key behave, and what reaches the preferences
 * store when one owner is flushed. The in-memory tests look into the nested map behind values()
 * and expect no store file to appear. The flush tests compare the stored rows with what memory
 * still holds, including after a failed insert or a failed open. The last test turns to the
 * instance that an installed environment carries.
 */
#include "services/settings/MemoryPrefs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error/ErrorCodes.h"
#include "tests/services/settings/preferences/PreferencesTestSupport.h"

namespace qk {
namespace {

using test::expectStoreError;

// GoogleTest builds a new fixture for each test, so prefs starts empty every time. It is separate
// from the instance in env(), which only the last test uses.
class MemoryPrefsTest : public test::PreferencesDirTest {
protected:
    // The value held for (owner, key), or nullptr.
    const MemoryPrefsValue* held(const std::string& owner, const std::string& key) const {
        // Using find at both levels means a missing owner or key gives nullptr without adding an
        // entry or throwing. Comparing iterators from two values() calls relies on both returning
        // the same container, not copies. The pointer returned goes into that container, so it
        // must not be used after the owner is erased.
        const auto o = prefs.values().find(owner);
        if (o == prefs.values().end()) return nullptr;
        const auto k = o->second.find(key);
        return k == o->second.end() ? nullptr : &k->second;
    }

    MemoryPrefs prefs;
};

// --- In memory -------------------------------------------------------------------------------

TEST_F(MemoryPrefsTest, EachSetterStoresItsOwnKind) {
    prefs.setMemoryPrefsValue("u", "int", std::int64_t{-7});
    prefs.setMemoryPrefsValue("u", "real", 2.5);
    prefs.setMemoryPrefsValue("u", "flag", true);
    prefs.setMemoryPrefsValue("u", "text", std::string("abc"));
    prefs.setMemoryPrefsValue("u", "literal", "xyz");  // a C string is a text, never a boolean
    // Passes a ready-made variant instead of a plain value; index 1 is the same alternative that
    // 2.5 gets.
    prefs.setMemoryPrefsValue("u", "tagged", MemoryPrefsValue(std::in_place_index<1>, 0.25));

    // The tag pins the order of the variant's alternatives: 0 integer, 1 real, 2 boolean, 3 text.
    // Comparing values alone would still pass if that order changed.
    const struct {
        const char* key;
        std::size_t tag;
        MemoryPrefsValue value;
    } cases[] = {
        {"int", 0, std::int64_t{-7}},
        {"real", 1, 2.5},
        {"flag", 2, true},
        {"text", 3, std::string("abc")},
        {"literal", 3, std::string("xyz")},
        {"tagged", 1, 0.25},
    };
    for (const auto& c : cases) {
        const MemoryPrefsValue* value = held("u", c.key);
        ASSERT_NE(value, nullptr) << c.key;
        EXPECT_EQ(value->index(), c.tag) << c.key;
        EXPECT_EQ(*value, c.value) << c.key;
    }
    EXPECT_FALSE(prefsFileExists());  // setting writes nothing
}

TEST_F(MemoryPrefsTest, ANewValueReplacesWhateverKindWasThere) {
    prefs.setMemoryPrefsValue("u", "k", true);
    prefs.setMemoryPrefsValue("u", "k", std::string("now a text"));
    // One entry shows that the second set replaced the first. The variant comparison also checks
    // the kind, so a leftover boolean would fail it.
    ASSERT_EQ(prefs.values().at("u").size(), 1u);
    EXPECT_EQ(*held("u", "k"), MemoryPrefsValue(std::string("now a text")));

    prefs.setMemoryPrefsValue("u", "k", std::int64_t{3});
    EXPECT_EQ(*held("u", "k"), MemoryPrefsValue(std::int64_t{3}));
}

TEST_F(MemoryPrefsTest, OwnersAndKeysCompareWithCase) {
    prefs.setMemoryPrefsValue("Alice", "k", std::int64_t{1});
    prefs.setMemoryPrefsValue("alice", "k", std::int64_t{2});
    prefs.setMemoryPrefsValue("alice", "K", std::int64_t{3});
    // Were case ignored, the three sets would fall on one owner and one key, leaving only the
    // value 3.
    EXPECT_EQ(prefs.values().size(), 2u);
    EXPECT_EQ(prefs.values().at("alice").size(), 2u);
    EXPECT_EQ(*held("Alice", "k"), MemoryPrefsValue(std::int64_t{1}));
}

TEST_F(MemoryPrefsTest, EraseForgetsOneOwnerOnly) {
    prefs.setMemoryPrefsValue("a", "k", true);
    prefs.setMemoryPrefsValue("b", "k", true);
    prefs.eraseMemoryPrefs("a");
    prefs.eraseMemoryPrefs("missing");
    prefs.eraseMemoryPrefs("B");  // not "b"
    EXPECT_EQ(held("a", "k"), nullptr);
    EXPECT_NE(held("b", "k"), nullptr);
    EXPECT_FALSE(prefsFileExists());
}

// --- Flush -------------------------------------------------------------------------------------

TEST_F(MemoryPrefsTest, FlushWritesEveryValueWithTheStorageClassOfItsKind) {
    // This is 2^53 + 1; a detour through a double would store 9007199254740992.
    prefs.setMemoryPrefsValue("bob", "a_int", std::int64_t{9007199254740993});  // beyond a double's precision
    prefs.setMemoryPrefsValue("bob", "b_real", 2.5);
    prefs.setMemoryPrefsValue("bob", "c_true", true);
    prefs.setMemoryPrefsValue("bob", "d_false", false);
    prefs.setMemoryPrefsValue("bob", "e_text", std::string("it's"));
    prefs.setMemoryPrefsValue("carol", "a_int", std::int64_t{1});

    // Only bob is flushed, so carol's a_int must be missing from the rows. SQLite has no boolean
    // storage class, hence integer 1 and 0 for the flags.
    prefs.flushMemoryPrefs("bob");

    EXPECT_EQ(rows(),
              "a_int|bob|integer|9007199254740993\n"
              "b_real|bob|real|2.5\n"
              "c_true|bob|integer|1\n"
              "d_false|bob|integer|0\n"
              "e_text|bob|text|it's\n");
    EXPECT_EQ(prefs.values().at("bob").size(), 5u);  // still in memory
    EXPECT_EQ(prefs.values().size(), 2u);
}

TEST_F(MemoryPrefsTest, FlushOfAnUnknownOwnerOpensNoStore) {
    prefs.setMemoryPrefsValue("Bob", "k", true);
    prefs.flushMemoryPrefs("bob");  // owners compare with case in memory
    prefs.flushMemoryPrefs("nobody");
    EXPECT_FALSE(prefsFileExists());
}

TEST_F(MemoryPrefsTest, OwnersDifferingInCaseShareOneStoredRowAndTheLaterFlushWins) {
    prefs.setMemoryPrefsValue("Alice", "k", std::int64_t{1});
    prefs.setMemoryPrefsValue("alice", "k", std::int64_t{2});

    prefs.flushMemoryPrefs("Alice");
    prefs.flushMemoryPrefs("alice");
    // The later flush replaces the owner's spelling along with the value; updating the value alone
    // would leave "Alice" here.
    EXPECT_EQ(rows(), "k|alice|integer|2\n");

    prefs.flushMemoryPrefs("Alice");
    EXPECT_EQ(rows(), "k|Alice|integer|1\n");
}

TEST_F(MemoryPrefsTest, ASecondFlushWritesTheValuesAgain) {
    prefs.setMemoryPrefsValue("u", "k", std::string("memory"));
    prefs.flushMemoryPrefs("u");
    // Changes the row behind memory's back. The next flush must write "memory" again although that
    // value has not changed since the first flush.
    Preferences("u").setValue("k", std::string("changed on disk"));

    prefs.flushMemoryPrefs("u");
    EXPECT_EQ(Preferences("u").getValue<std::string>("k"), "memory");
}

TEST_F(MemoryPrefsTest, AFlushedTrueReadsBackLikeAStoredAnswer) {
    const std::string key = "dont_ask_again_suggest_first_login";
    prefs.setMemoryPrefsValue("dave", key, true);
    prefs.flushMemoryPrefs("dave");
    Preferences("erin").setValue(key, true);  // the store's own boolean write

    EXPECT_EQ(row(key, "dave"), row(key, "erin"));
    EXPECT_EQ(row(key, "dave"), "integer|1");
    // The row was flushed for "dave"; the store finds it under another case, unlike the map in
    // memory.
    Preferences store("DAVE");
    EXPECT_EQ(store.getValue<std::int32_t>(key), 1);
    EXPECT_TRUE(store.GetBool(key));
}

TEST_F(MemoryPrefsTest, AFailingRowStopsTheFlushAndMemoryStaysAsItWas) {
    failInsertsOf("b");
    prefs.setMemoryPrefsValue("u", "a", std::int64_t{1});
    prefs.setMemoryPrefsValue("u", "b", std::int64_t{2});
    prefs.setMemoryPrefsValue("u", "c", std::int64_t{3});

    // Row a is stored, b throws and c is never tried. A single transaction around the whole flush
    // would take a away as well.
    expectStoreError<PreferencesException>([this] { prefs.flushMemoryPrefs("u"); }, test::kConstraintFailure,
                                           "PreferencesException: unable to execute insert statement");
    EXPECT_EQ(rows(), "a|u|integer|1\n");  // the rows before the failure stay, none after it
    EXPECT_EQ(prefs.values().at("u").size(), 3u);
}

TEST_F(MemoryPrefsTest, AStoreThatCannotBeOpenedFailsTheFlush) {
    // A directory where the store file belongs.
    ASSERT_EQ(::mkdir(prefsPath().c_str(), 0700), 0);
    // A value must be set first: flushing an owner without values opens no store, so nothing would
    // be thrown.
    prefs.setMemoryPrefsValue("u", "k", true);
    expectStoreError<PreferencesException>([this] { prefs.flushMemoryPrefs("u"); }, ZT_SQLITE_CANTOPEN,
                                           "PreferencesException: Unable to open the db file '" + prefsPath() + "'");
    EXPECT_NE(held("u", "k"), nullptr);
}

// --- The process's instance ------------------------------------------------------------------------

TEST_F(MemoryPrefsTest, AnInstalledEnvironmentHoldsItsOwnEmptyInstance) {
    // Holding this shared_ptr keeps the first instance alive after the environment is replaced, so
    // the address comparison below cannot be fooled by reused memory.
    const std::shared_ptr<MemoryPrefs> first = env()->memoryPrefs;
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->values().empty());
    first->setMemoryPrefsValue("u", "k", true);

    test::installEnvironment(configuration());
    ASSERT_NE(env()->memoryPrefs, nullptr);
    EXPECT_NE(env()->memoryPrefs, first);
    EXPECT_TRUE(env()->memoryPrefs->values().empty());

    auto given = std::make_shared<MemoryPrefs>();
    // An instance handed in is used as it is, in place of a newly made one.
    test::installEnvironment(configuration(), 3, nullptr, given);
    EXPECT_EQ(env()->memoryPrefs, given);
}

}  // namespace
}  // namespace qk
