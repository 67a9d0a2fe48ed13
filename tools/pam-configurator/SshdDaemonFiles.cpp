/*
 * Writes and removes the SSH daemon settings, which live either in sshd_config itself or in a
 * drop-in file that sshd_config names. Writing works like a transaction: both new texts are
 * composed and checked in memory, put in place, read back, and on a ServiceConfigException the old
 * contents are put back. Removing deletes the drop-in, cleans sshd_config and then checks that no
 * trace of either form is left. Nothing is remembered between calls, so the two files are the only
 * state.
 */
#include "tools/pam-configurator/SshdDaemonFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/log/Log.h"
#include "core/util/Concat.h"
#include "tools/pam-configurator/FileRewrite.h"
#include "tools/pam-configurator/ServiceConfigException.h"
#include "tools/pam-configurator/SshdDaemonSettings.h"

namespace qk::pamconf {

namespace {

constexpr const char* kComponent = "SSH";

[[noreturn]] void fail(const std::string& message) { throw ServiceConfigException(kComponent, message); }

bool pathExists(const std::string& path) {
    struct stat status {};
    // lstat does not follow links, so a dangling link counts as present. Only ENOENT means absent;
    // any other error throws, so a file that cannot be examined is not taken for a missing one.
    if (::lstat(path.c_str(), &status) == 0) return true;
    if (errno == ENOENT) return false;
    fail(concat("Unable to read ", path, ": ", std::strerror(errno)));
}

// The file's bytes, nothing when it does not exist.
std::optional<std::string> readIfPresent(const std::string& path) {
    if (!pathExists(path)) return std::nullopt;
    return read_whole_file(path);
}

void deleteFile(const std::string& path) {
    // A file that is already gone counts as deleted, so removal can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail(concat("Unable to delete ", path, ": ", std::strerror(errno)));
    }
}

void ensureDropInDirectory() {
    struct stat status {};
    // An existing directory, or a link to one, is used as it is and keeps its mode; only a newly
    // made one gets the mode set below. A plain file at this path makes mkdir fail.
    if (::stat(kSshdDropInDirectory, &status) == 0 && S_ISDIR(status.st_mode)) return;
    if (::mkdir(kSshdDropInDirectory, kSshdDropInDirectoryMode) != 0) {
        fail(concat("Unable to create ", kSshdDropInDirectory, ": ", std::strerror(errno)));
    }
    // mkdir applies the umask.
    if (::chmod(kSshdDropInDirectory, kSshdDropInDirectoryMode) != 0) {
        fail(concat("Unable to set the mode of ", kSshdDropInDirectory, ": ", std::strerror(errno)));
    }
}

// No content means that the drop-in must not exist. Both the new state and the saved old state are
// put in place through this function, so undoing a first write deletes the file again.
void putDropIn(const std::optional<std::string>& content) {
    if (content) {
        ensureDropInDirectory();
        write_whole_file(get_sshd_drop_in_path(), *content, kSshdDropInFileMode);
    } else {
        deleteFile(get_sshd_drop_in_path());
    }
}

std::size_t countLinesHolding(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (const std::string_view line : split_lines(text)) {
        if (line.find(part) != std::string_view::npos) ++count;
    }
    return count;
}

// What was meant to be written: exactly one Include line and no marker, or exactly one marked
// block and no line naming the drop-in.
bool holdsOneForm(const std::string& sshdConfig, bool dropInForm) {
    const std::size_t includes = countLinesHolding(sshdConfig, get_sshd_include_file_name());
    const std::size_t markers = countLinesHolding(sshdConfig, kSshdMarkerLine);
    // A block accounts for two marker lines, so four would mean that a second block was left
    // beside the new one.
    return dropInForm ? includes == 1 && markers == 0 : includes == 0 && markers == 2;
}

void verify(const std::string& wantedConfig, const std::optional<std::string>& wantedDropIn) {
    // A missing file yields no value, which differs from any wanted text, even an empty one. For
    // the drop-in below, no value on both sides means it is absent as wanted.
    if (readIfPresent(kSshdConfigPath) != wantedConfig) {
        fail(concat(kSshdConfigPath, " does not hold what was written"));
    }
    if (readIfPresent(get_sshd_drop_in_path()) != wantedDropIn) {
        fail(concat(get_sshd_drop_in_path(), " does not hold what was written"));
    }
}

}  // namespace

void write_sshd_settings(const std::string& block, bool dropInForm) {
    if (block.empty()) fail("No settings block for this system; nothing was written");
    if (!pathExists(kSshdConfigPath)) {
        fail(concat("Unable to read ", kSshdConfigPath, ": ", std::strerror(ENOENT)));
    }
    // The old contents are kept for two uses: as the base of the new text and as the copy to go
    // back to.
    const std::string oldConfig = read_whole_file(kSshdConfigPath);
    const std::optional<std::string> oldDropIn = readIfPresent(get_sshd_drop_in_path());
    const std::optional<SshdFiles> wanted = compose_sshd_files(oldConfig, block, dropInForm);
    if (!wanted) {
        fail(concat("No place for the settings in ", kSshdConfigPath,
                    ": it is empty or holds only comments; nothing was written"));
    }
    // Checked while the text exists only in memory, so a wrong composition fails before either
    // file is touched.
    if (!holdsOneForm(wanted->sshdConfig, dropInForm)) {
        fail(concat("The new text of ", kSshdConfigPath, " is not as meant; nothing was written"));
    }

    // The drop-in first: sshd_config names it only once it is complete.
    bool dropInChanged = false;
    bool configWritten = false;  // a failing rewrite keeps the original by itself
    try {
        if (wanted->dropIn != oldDropIn) {
            // Set before the write, so that a drop-in that fails halfway is put back as well.
            dropInChanged = true;
            putDropIn(wanted->dropIn);
        }
        rewrite_file(kSshdConfigPath, [&](const std::string& content) {
            // The new text was composed from oldConfig, so if another program has edited the file
            // since, writing it would lose that edit. Throwing inside the transform leaves the
            // file as it is.
            if (content != oldConfig) fail(concat(kSshdConfigPath, " changed while it was being edited"));
            return wanted->sshdConfig;
        });
        configWritten = true;
        // Stays inside the try block, so a mismatch on reading back also restores the old files.
        verify(wanted->sshdConfig, wanted->dropIn);
    } catch (const ServiceConfigException&) {
        // Back to the files as they were; a failure here leaves what the log line says.
        try {
            // The reverse of the writing order: sshd_config stops naming the drop-in before the
            // drop-in is changed back or deleted.
            if (configWritten) write_whole_file(kSshdConfigPath, oldConfig, kSshdDropInFileMode);
            if (dropInChanged) putDropIn(oldDropIn);
        } catch (const ServiceConfigException& restore) {
            logLine(log::ERROR, "Unable to restore the SSH daemon settings: ", restore.what());
        }
        // The first failure is passed on; a failed restore is only logged and does not replace it.
        throw;
    }
}

void remove_sshd_settings_files() {
    deleteFile(get_sshd_drop_in_path());
    // A missing sshd_config is no error here, as there is nothing to clean in it.
    if (pathExists(kSshdConfigPath)) rewrite_file(kSshdConfigPath, remove_sshd_settings);
    const std::optional<std::string> config = readIfPresent(kSshdConfigPath);
    // The file is read again to confirm the result for both forms, whichever one had been written.
    // An absent file passes.
    if (config && (countLinesHolding(*config, get_sshd_include_file_name()) != 0 ||
                   countLinesHolding(*config, kSshdMarkerLine) != 0)) {
        fail(concat(kSshdConfigPath, " still holds the settings"));
    }
    if (pathExists(get_sshd_drop_in_path())) fail(concat(get_sshd_drop_in_path(), " is still there"));
}

}  // namespace qk::pamconf
