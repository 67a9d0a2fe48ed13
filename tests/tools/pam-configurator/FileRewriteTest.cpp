/*
 * Exercises the rewriting of text files, from the pure line transform up to the replacement of
 * real files in temporary directories. The file tests build a fixture, run the rewrite with a
 * small line callback such as upper, then read back bytes, metadata and the folder's listing,
 * where a leftover temporary file would show as an extra name. Expected failures are compared as
 * whole exception texts through failureOf. Mounts and dropped capabilities are confined to a
 * forked child, so the test process keeps its own view and rights. The SELinux test swaps a call
 * table and has to put the previous one back.
 */
#include "tools/pam-configurator/FileRewrite.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs/Selinux.h"
#include "tests/core/system/SystemTestSupport.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"
#include "tests/tools/pam-configurator/PamconfTestSupport.h"
#include "tools/pam-configurator/ServiceConfigException.h"

namespace qk::pamconf {
namespace {

// The cast to unsigned char matters: std::toupper is undefined for negative values other than EOF,
// which bytes above 0x7f become where char is signed.
std::string upper(const std::string& line) {
    std::string result = line;
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a fixed list. Dot files are included (only "." and ".." are skipped), which is what makes a
// forgotten hidden temporary file visible.
std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The exception's text, or "" when the call did not throw one.
template <class F>
std::string failureOf(F&& call) {
    // Other exception types pass through and fail the test. Since "" stands for no exception,
    // comparing the result with an expected message also fails when the call unexpectedly
    // succeeds.
    try {
        call();
    } catch (const ServiceConfigException& e) {
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so
        // cannot be used in a function that returns a string.
        EXPECT_EQ(e.code(), 1024);
        return e.what();
    }
    return "";
}

TEST(TransformLines, LineRules) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The identity transform leaves the line splitting alone to account for each difference
    // between input and output.
    const auto same = [](const std::string& line) { return line; };
    // Only a line with no bytes at all is dropped. In "a\r\n\r\nb\r\n" the middle line still holds
    // "\r", so it is kept and the text comes back unchanged.
    const Case cases[] = {
        {"EmptyLinesDropped", "a\n\nb\n\n\n", "a\nb\n"},
        {"FinalLineFeedAdded", "a\nb", "a\nb\n"},
        {"CarriageReturnKept", "a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
        {"EmptyText", "", ""},
        {"OnlyEmptyLines", "\n\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(transform_lines(c.in, same), c.out) << c.name;

    // Results may be dropped or hold several lines; each kept result gets one line feed.
    const auto edit = [](const std::string& line) -> std::string {
        if (line == "drop") return "";
        if (line == "split") return "one\ntwo";
        if (line == "block") return "x\n";
        return upper(line);
    };
    // Traced: "a" gives "A\n", "drop" gives nothing, "split" gives "one\ntwo\n", and "block" gives
    // "x\n" plus the added line feed, hence the empty line before "B\n". Empty lines are thus
    // filtered from the input but not from what the callback returns.
    EXPECT_EQ(transform_lines("a\ndrop\nsplit\nblock\nb", edit), "A\none\ntwo\nx\n\nB\n");

    // A line beyond the limit never reaches the transform.
    const std::string longLine(kMaxTestedLineLength + 1, 'a');
    // The long line comes out in lower case; had it gone through edit it would be all "A". It is
    // copied rather than dropped.
    EXPECT_EQ(transform_lines("a\n" + longLine + "\n", edit), "A\n" + longLine + "\n");
}

TEST(FileRewrite, ReplacesKeepingOwnerAndModeAndWritesNothingWhenEqual) {
    if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to give the file group 42";
    test::TempDir dir;
    const std::string path = dir.file("sudo");
    test::writeTextFile(path, "a\n\nb\n");
    // Group 42 is unlike the group a new file of root would normally get, so finding it afterwards
    // shows that ownership was carried over.
    ASSERT_EQ(::chown(path.c_str(), 0, 42), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    rewrite_file_lines(path, upper);
    EXPECT_EQ(test::readBytes(path), "A\nB\n");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, 42u);
    // The mask removes the file type bits from st_mode and leaves the permission, set-id and
    // sticky bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"sudo"});

    // Nothing to change: same inode, same modification time.
    rewrite_file_lines(path, [](const std::string& line) { return line; });
    struct stat again {};
    ASSERT_EQ(::stat(path.c_str(), &again), 0);
    // The text is already "A\nB\n" with no empty lines, so the identity transform yields equal
    // bytes. An unchanged inode rules out a rename, and the unchanged time rules out a write in
    // place; nanoseconds are compared because both rewrites can fall within one second.
    EXPECT_EQ(again.st_ino, after.st_ino);
    EXPECT_EQ(again.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(again.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// Renaming onto the link's own path would turn the link into a regular file and leave real/su
// untouched, so the rewrite has to work on the resolved target. The link is relative to its own
// folder, not to the working directory.
TEST(FileRewrite, SymbolicLinkStaysAndItsTargetIsReplaced) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.file("real"));
    std::filesystem::create_directories(dir.file("links"));
    test::writeTextFile(dir.file("real/su"), "a\n");
    std::filesystem::create_symlink("../real/su", dir.file("links/su"));

    rewrite_file_lines(dir.file("links/su"), upper);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("links/su")));
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("links/su")), "../real/su");
    EXPECT_EQ(test::readBytes(dir.file("real/su")), "A\n");
    // Both folders are listed because a temporary file could be left beside the link as well as
    // beside the target.
    EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"su"});
    EXPECT_EQ(entries(dir.file("links")), std::vector<std::string>{"su"});
}

TEST(FileRewrite, ReadFailuresWriteAndCreateNothing) {
    test::TempDir dir;
    // A directory stands where a file is expected. Linux lets a directory be opened for reading
    // and refuses the read itself with EISDIR, so this differs from the missing file, where the
    // open already fails.
    std::filesystem::create_directories(dir.file("sudo"));
    const std::string missing = dir.file("login");
    bool called = false;
    const auto edit = [&called](const std::string& line) {
        called = true;
        return line;
    };
    EXPECT_EQ(failureOf([&] { rewrite_file_lines(missing, edit); }),
              "Update PAM file: Unable to read " + missing + ": No such file or directory");
    EXPECT_EQ(failureOf([&] { rewrite_file_lines(dir.file("sudo"), edit); }),
              "Update PAM file: Unable to read " + dir.file("sudo") + ": Is a directory");
    // Both failures must come before the first line is handed to the callback.
    EXPECT_FALSE(called);
    // "login" is absent from the listing: the failed rewrite did not create the missing file.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"sudo"});
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("sudo")));
}

TEST(FileRewrite, ReadOnlyFileSystemKeepsTheOriginal) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    test::TempDir dir;
    const std::string path = dir.file("su");
    test::writeTextFile(path, "a\n\nb");
    // Root passes permission checks, so chmod could not provoke the failure; a read-only mount
    // does. It is made in the child's private mount namespace and goes away with it.
    const auto child = test::runInChild([&] {
        test::enterPrivateMountNamespace();
        // Binding the folder onto itself makes it a mount point, which the remount on the next
        // line requires. The read-only flag then applies to this one mount and not to the file
        // system below it.
        test::bindOver(dir.path(), dir.path());
        ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        // The new text would be "A\nB\n", different from "a\n\nb", so the rewrite really has to
        // attempt a write here.
        EXPECT_EQ(failureOf([&] { rewrite_file_lines(path, upper); }),
                  "Update PAM file: Unable to write " + path + ": Read-only file system");
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    // Read in the parent, where the folder is not mounted read-only.
    EXPECT_EQ(test::readBytes(path), "a\n\nb");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"su"});
}

TEST(FileRewrite, FullFileSystemKeepsTheOriginal) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    test::TempDir dir;
    // The tmpfs is visible only in the child's mount namespace, so the checks on its files have to
    // run inside the child too; the parent sees just the empty folder.
    const auto child = test::runInChild([&] {
        test::enterPrivateMountNamespace();
        ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k"), 0);
        const std::string path = dir.file("sudo");
        test::writeTextFile(path, "a\n");
        // Fill the rest of the file system.
        {
            std::ofstream filler(dir.file("filler"), std::ios::binary);
            const std::string block(4096, 'f');
            // The flush after each block hands the bytes to the kernel at once, so a full file
            // system sets the stream's error state and ends the loop.
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
            }
        }
        // 16 KiB cannot fit into what is left after the filler, whereas a tiny result might still
        // find room.
        const std::string bigger(16 * 1024, 'x');
        EXPECT_EQ(failureOf([&] { rewrite_file_lines(path, [&](const std::string&) { return bigger; }); }),
                  "Update PAM file: Unable to write " + path + ": No space left on device");
        // The original survives because the new bytes do not go over it: the write runs out of
        // space while "a\n" is still in place.
        EXPECT_EQ(test::readBytes(path), "a\n");
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"filler", "sudo"}));
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

// A container that binds single files: the rename is refused (EBUSY), so the bytes are written in
// place; a bound file that cannot be written keeps its bytes.
TEST(FileRewrite, BoundSingleFileIsWrittenInPlace) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    test::TempDir dir;
    std::filesystem::create_directories(dir.file("etc"));
    test::writeTextFile(dir.file("source"), "a\nlong line that goes away\n");
    // A bind mount of a file needs an existing file to mount on, so both targets are created empty
    // first.
    test::writeTextFile(dir.file("etc/sudo"), "");
    test::writeTextFile(dir.file("ro-source"), "r\n");
    test::writeTextFile(dir.file("etc/su"), "");
    const auto child = test::runInChild([&] {
        test::enterPrivateMountNamespace();
        test::bindOver(dir.file("source"), dir.file("etc/sudo"));
        rewrite_file_lines(dir.file("etc/sudo"), [](const std::string& line) {
            // Dropping the second line makes the result shorter than the old 27 bytes. Writing in
            // place must therefore also cut the file, or the tail of the long line would remain
            // after "A\n".
            return line == "a" ? "A" : "";
        });
        EXPECT_EQ(test::readBytes(dir.file("etc/sudo")), "A\n");

        test::bindOver(dir.file("ro-source"), dir.file("etc/su"));
        ASSERT_EQ(::mount(nullptr, dir.file("etc/su").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        // The folder itself is writable here; only the bound file is read-only, so the error
        // reported is that of the write in place and not EBUSY from the rename.
        EXPECT_EQ(failureOf([&] { rewrite_file_lines(dir.file("etc/su"), upper); }),
                  "Update PAM file: Unable to write " + dir.file("etc/su") + ": Read-only file system");
        EXPECT_EQ(entries(dir.file("etc")), (std::vector<std::string>{"su", "sudo"}));
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    // A bind mount shows the same inode under a second path, so the bytes written through etc/sudo
    // appear in the source file.
    EXPECT_EQ(test::readBytes(dir.file("source")), "A\n");
    EXPECT_EQ(test::readBytes(dir.file("ro-source")), "r\n");
}

// A machine with SELinux enforcing, played through the call table.
struct FakeSelinux {
    // Static, because the table holds plain function pointers without an object to carry state.
    // The values outlive a test, so a test sets both before it relies on them. Each entry is the
    // path, one blank and the context.
    static inline std::vector<std::string> setCalls;
    static inline bool failSet = false;
    static int isEnabled() { return 1; }
    static int getEnforce() { return 1; }
    // The context is allocated with strdup and belongs to the caller, who has to release it
    // through freeCon.
    static int getFileCon(const char*, char** context) {
        *context = ::strdup("system_u:object_r:etc_t:s0");
        return 0;
    }
    static int setFileCon(const char* path, const char* context) {
        // Recorded before the failure check, so refused calls are listed as well.
        setCalls.push_back(std::string(path) + " " + context);
        if (failSet) {
            // The caller's message is built from errno: EACCES becomes the "Permission denied"
            // expected below.
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    static void freeCon(char* context) { std::free(context); }
    // Initialised by position. isEnabled and getEnforce have the same signature, so the compiler
    // would not notice if the two were swapped.
    static constexpr SelinuxCalls table{isEnabled, getEnforce, getFileCon, setFileCon, freeCon};
};

TEST(FileRewrite, SelinuxContextIsCopiedAndItsFailureKeepsTheOriginal) {
    test::TempDir dir;
    const std::string path = dir.file("polkit-1");
    test::writeTextFile(path, "a\n");
    const SelinuxCalls* previous = test::setSelinuxCalls(&FakeSelinux::table);

    FakeSelinux::setCalls.clear();
    FakeSelinux::failSet = false;
    rewrite_file_lines(path, upper);
    EXPECT_EQ(test::readBytes(path), "A\n");
    ASSERT_EQ(FakeSelinux::setCalls.size(), 1u);
    const std::string temporaryPrefix = dir.file(".polkit-1.");
    // rfind with start position 0 can match only at the beginning, so it acts as a prefix test.
    // The context is set on the hidden temporary file in the same folder, not on the final path.
    EXPECT_EQ(FakeSelinux::setCalls[0].rfind(temporaryPrefix, 0), 0u) << FakeSelinux::setCalls[0];
    EXPECT_EQ(FakeSelinux::setCalls[0].substr(FakeSelinux::setCalls[0].find(' ')), " system_u:object_r:etc_t:s0");

    FakeSelinux::failSet = true;
    // "changed" differs from the present "A\n"; with equal bytes the rewrite would write nothing
    // and never reach the failing call.
    EXPECT_EQ(failureOf([&] { rewrite_file_lines(path, [](const std::string&) { return "changed"; }); }),
              "Update PAM file: Unable to write " + path + ": Permission denied");
    // Restored before the remaining checks, which need only the file system.
    test::setSelinuxCalls(previous);
    EXPECT_EQ(test::readBytes(path), "A\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"polkit-1"});
}

// A POSIX access ACL in the kernel's xattr form: {version 2} then {tag, permissions, id} entries
// sorted by tag and id.
std::string aclValue(const std::vector<std::array<std::uint32_t, 3>>& entries) {
    std::string value;
    const auto put = [&value](std::uint32_t v, std::size_t bytes) {
        // Lowest byte first whatever the host's byte order: put(2, 4) appends 02 00 00 00. An
        // entry takes 2 + 2 + 4 = 8 bytes, so the five entries used below give 4 + 40 = 44 bytes.
        for (std::size_t i = 0; i < bytes; ++i) value += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(2, 4);
    // Written in the order given; sorting is up to the caller.
    for (const auto& [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return value;
}

std::string attribute(const std::string& path, const char* name) {
    char buffer[1024];
    // A missing attribute, an empty one and one larger than the buffer all come back as "". The
    // length is passed on explicitly because the values contain zero bytes.
    const ssize_t size = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
    return size < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(size));
}

// sudo at 0640 root:shadow with an ACL for one more account, and an attribute of its own: the
// rewrite keeps both. A default ACL of the folder does not give a file without an ACL one.
TEST(FileRewrite, ExtendedAttributesAndAclsAreKept) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    // The id field of entries that name no particular user or group.
    constexpr std::uint32_t kNoId = 0xffffffff;
    test::TempDir dir;
    const std::string sudo = dir.file("sudo");
    test::writeTextFile(sudo, "a\n");
    ASSERT_EQ(::chown(sudo.c_str(), 0, 42), 0);
    ASSERT_EQ(::chmod(sudo.c_str(), 0640), 0);
    // user::rw- user:65534:r-- group::r-- mask::r-- other::---
    const std::string acl = aclValue({{0x01, 6, kNoId}, {0x02, 4, 65534}, {0x04, 4, kNoId}, {0x10, 4, kNoId},
                                      {0x20, 0, kNoId}});
    // With an ACL the group bits of the mode show the mask. Here user 6, mask 4 and other 0 keep
    // the mode at 0640, which is why the check after the rewrite can still expect that value.
    ASSERT_EQ(::setxattr(sudo.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << errno;
    ASSERT_EQ(::setxattr(sudo.c_str(), "user.site-note", "kept", 4, 0), 0) << errno;
    struct stat before {};
    ASSERT_EQ(::stat(sudo.c_str(), &before), 0);

    rewrite_file_lines(sudo, upper);
    struct stat after {};
    ASSERT_EQ(::stat(sudo.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not edited in place
    EXPECT_EQ(test::readBytes(sudo), "A\n");
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_gid, 42u);
    EXPECT_EQ(attribute(sudo, "system.posix_acl_access"), acl);
    EXPECT_EQ(attribute(sudo, "user.site-note"), "kept");

    // default: user::rwx user:65534:rwx group::r-x mask::rwx other::r-x
    const std::string folderDefault = aclValue({{0x01, 7, kNoId}, {0x02, 7, 65534}, {0x04, 5, kNoId},
                                                {0x10, 7, kNoId}, {0x20, 5, kNoId}});
    // From now on files created in this folder, including the temporary file of a rewrite, inherit
    // an access ACL. The rewrite has to take it off again when the original has none.
    ASSERT_EQ(::setxattr(dir.path().c_str(), "system.posix_acl_default", folderDefault.data(), folderDefault.size(), 0),
              0);
    const std::string su = dir.file("su");
    test::writeTextFile(su, "b\n");
    ASSERT_EQ(::removexattr(su.c_str(), "system.posix_acl_access"), 0);  // as a file made before the default
    ASSERT_EQ(::chmod(su.c_str(), 0644), 0);
    rewrite_file_lines(su, upper);
    EXPECT_EQ(attribute(su, "system.posix_acl_access"), "");
    struct stat plain {};
    ASSERT_EQ(::stat(su.c_str(), &plain), 0);
    // The inherited ACL would also affect the mode, so 0644 is checked along with the missing
    // attribute.
    EXPECT_EQ(plain.st_mode & 07777, 0644u);
}

// A file capability (security.capability, revision 2: CAP_NET_BIND_SERVICE permitted). Writing a
// file takes it off, so it must be put on after the bytes; and setting it needs CAP_SETFCAP, so
// without that a rewrite cannot copy it and must keep the original.
TEST(FileRewrite, FileCapabilityIsKeptOrTheOriginalStays) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    // 20 bytes: a 4-byte header, then two pairs of 32-bit permitted and inheritable words.
    std::string capability(20, '\0');
    capability[3] = 0x02;              // VFS_CAP_REVISION_2, little endian
    // The first permitted word starts at offset 4. Bit 10 lies in its second byte as bit 2, so the
    // byte at offset 5 becomes 4.
    capability[4 + 1] = 1 << (10 - 8);  // permitted bit 10
    test::TempDir dir;
    const std::string path = dir.file("login");
    test::writeTextFile(path, "a\n");
    ASSERT_EQ(::setxattr(path.c_str(), "security.capability", capability.data(), capability.size(), 0), 0) << errno;

    rewrite_file_lines(path, upper);
    EXPECT_EQ(test::readBytes(path), "A\n");
    EXPECT_EQ(attribute(path, "security.capability"), capability);

    const auto child = test::runInChild([&] {
        // Effective capabilities without CAP_SETFCAP (31).
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 splits the 64-bit sets into two 32-bit halves, so the kernel fills and reads
        // two elements.
        __user_cap_data_struct data[2] = {};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        // 31 / 32 = 0 and 31 % 32 = 31, so the top bit of the first word is cleared. The other
        // effective capabilities stay, which leaves copying the attribute as the step that fails.
        data[31 / 32].effective &= ~(1u << (31 % 32));
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        EXPECT_EQ(failureOf([&] { rewrite_file_lines(path, [](const std::string&) { return "changed"; }); }),
                  "Update PAM file: Unable to write " + path + ": Operation not permitted");
    });
    EXPECT_TRUE(child.ok()) << child.describe();
    EXPECT_EQ(test::readBytes(path), "A\n");
    EXPECT_EQ(attribute(path, "security.capability"), capability);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"login"});
}

TEST(FileRewrite, WholeFileIsCreatedWithItsModeOrReplaced) {
    test::TempDir dir;
    const std::string path = dir.file("00-drop-in.conf");
    // Under this mask an ordinary open with 0644 would give 0600. The mode must come out as 0644
    // all the same, so it cannot depend on the caller's umask.
    const mode_t oldMask = ::umask(077);
    write_whole_file(path, "first\n", 0644);
    ::umask(oldMask);
    struct stat created {};
    ASSERT_EQ(::stat(path.c_str(), &created), 0);
    EXPECT_EQ(created.st_mode & 07777, 0644u);
    EXPECT_EQ(test::readBytes(path), "first\n");

    // Now the file's mode differs from the argument: for an existing file its own 0600 wins, and
    // the 0644 passed in counts only on creation.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    write_whole_file(path, "second", 0644);
    struct stat replaced {};
    ASSERT_EQ(::stat(path.c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_mode & 07777, 0600u);
    // The content is stored as given; the missing final line feed is not added, unlike in the line
    // rewrite.
    EXPECT_EQ(test::readBytes(path), "second");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"00-drop-in.conf"});

    // A missing parent folder is reported, not created.
    EXPECT_EQ(failureOf([&] { write_whole_file(dir.file("none/x.conf"), "x", 0644); }),
              "Update PAM file: Unable to write " + dir.file("none/x.conf") + ": No such file or directory");
}

}  // namespace
}  // namespace qk::pamconf
