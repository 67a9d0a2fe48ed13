// The store failures that must refuse a login instead of letting it through the fatal path: a
// store still busy after the login's wait for a migration, and a link where the module's files
// lie. Each is thrown with the ServiceFailure mark, as the store's own class, with its code.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "core/error/ErrorCodes.h"
#include "core/error/ServiceFailure.h"
#include "services/settings/ConfigurationDB.h"
#include "services/settings/Preferences.h"
#include "storage/DataStore.h"
#include "storage/DataStoreExceptions.h"
#include "storage/sqlite/StoreLock.h"
#include "tests/services/settings/kvstore/StoreTestSupport.h"

namespace qk::test {
namespace {

struct StoreCase {
    const char* fileName;
    std::function<void()> open;
    // Whether the exception is the store's own class.
    std::function<bool(const std::exception&)> ownClass;
};

template <class T>
bool is(const std::exception& e) {
    return dynamic_cast<const T*>(&e) != nullptr;
}

const StoreCase kStores[] = {
    {".ztconf", [] { ConfigurationDB store(ConfigurationDB::OpenExisting); }, &is<ConfigurationDBException>},
    {".ztpref", [] { Preferences store(""); }, &is<PreferencesException>},
    {".ztdata", [] { DataStore store; }, &is<DataStoreException>},
};

class RefusedStores : public StoreDirTest {
protected:
    void SetUp() override {
        StoreDirTest::SetUp();
        StoreLock::setWaitForTests(std::chrono::milliseconds(300));
        ConfigurationDB{0};
        Preferences{""};
        DataStore{};
    }
    void TearDown() override {
        StoreLock::setWaitForTests(std::chrono::milliseconds(0));
        StoreDirTest::TearDown();
    }

    static void expectRefusal(const StoreCase& store, int code) {
        try {
            store.open();
            ADD_FAILURE() << store.fileName << " opened";
        } catch (const Exception& e) {
            EXPECT_TRUE(isServiceFailure(e)) << store.fileName << ": " << e.what();
            EXPECT_TRUE(store.ownClass(e)) << store.fileName << ": " << e.what();
            EXPECT_EQ(e.code(), code) << store.fileName << ": " << e.what();
        }
    }
};

TEST_F(RefusedStores, AStoreStillBusyAfterTheWaitIsARefusal) {
    for (const StoreCase& store : kStores) {
        SCOPED_TRACE(store.fileName);
        // A migration step of another process holds the store.
        const int fd = ::open((storePath(store.fileName) + "-lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        expectRefusal(store, ZT_SQLITE_DATABASE_BUSY);
        ::close(fd);
        EXPECT_NO_THROW(store.open());
    }
}

TEST_F(RefusedStores, ALinkAtAStoreOrItsSideFilesIsARefusal) {
    const std::string victim = dir_.file("victim");
    std::ofstream(victim) << "victim";
    for (const StoreCase& store : kStores) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            for (const bool hard : {false, true}) {
                SCOPED_TRACE(std::string(store.fileName) + suffix + (hard ? " hard link" : " symbolic link"));
                const std::string path = storePath(store.fileName) + suffix;
                const std::string saved = dir_.file("saved");
                const bool existed = ::rename(path.c_str(), saved.c_str()) == 0;
                ASSERT_EQ(hard ? ::link(victim.c_str(), path.c_str()) : ::symlink(victim.c_str(), path.c_str()), 0);
                expectRefusal(store, ZT_ELINKED);
                ASSERT_EQ(::unlink(path.c_str()), 0);
                if (existed) {
                    ASSERT_EQ(::rename(saved.c_str(), path.c_str()), 0);
                }
            }
        }
        EXPECT_NO_THROW(store.open());
    }
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 6);
}

TEST_F(RefusedStores, ALinkedApplicationDataFolderIsARefusal) {
    const std::string folder = getUseWorkingDirectory() ? dir_.file(applicationFolderName) : "";
    const std::string elsewhere = dir_.file("elsewhere");
    ASSERT_EQ(::rename(folder.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
    try {
        (void)getApplicationDataFilePath(".ztconf");
        ADD_FAILURE() << "the linked folder was used";
    } catch (const Exception& e) {
        EXPECT_TRUE(isServiceFailure(e)) << e.what();
        // ZT_ELINKED has no row of the error table: the exception names it in its text.
        EXPECT_EQ(e.code(), ZT_ENOTIMPL) << e.what();
        EXPECT_NE(std::string(e.what()).find(std::to_string(ZT_ELINKED)), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace qk::test
