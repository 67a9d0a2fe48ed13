#include "tools/pam-configurator/FileRewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "core/fs/Selinux.h"
#include "core/log/Log.h"
#include "core/util/Concat.h"
#include "tools/pam-configurator/ServiceConfigException.h"

namespace qk::pamconf {
namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int error) {
    throw ServiceConfigException(kUpdateFileComponent, concat(what, path, ": ", std::strerror(error)));
}
[[noreturn]] void failRead(const std::string& path, int error) { fail("Unable to read ", path, error); }
[[noreturn]] void failWrite(const std::string& path, int error) { fail("Unable to write ", path, error); }

// errno, or EIO for a call that failed without setting it (a replaced SELinux call, say).
int lastError() { return errno != 0 ? errno : EIO; }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // close(2)'s answer: a late write error can show up only here.
    int reset() {
        const int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_;
};

// 0 or an errno value.
int writeAll(int fd, const std::string& bytes, off_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int readAll(int fd, std::string* out) {
    out->clear();
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out->append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

struct ExistingFile {
    std::string realPath;  // symbolic links resolved: the file that is replaced
    struct stat status {};
    std::string bytes;
};

// Nothing when the path does not exist and missingIsFine; otherwise the file or a read failure.
std::optional<ExistingFile> readExisting(const std::string& path, bool missingIsFine) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        if (errno == ENOENT && missingIsFine) return std::nullopt;
        failRead(path, lastError());
    }
    ExistingFile file;
    file.realPath = resolved;
    // O_NONBLOCK: a FIFO at the path must not hang the tool; it is refused below.
    Descriptor fd(::open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) failRead(path, lastError());
    if (::fstat(fd.get(), &file.status) != 0) failRead(path, lastError());
    if (S_ISDIR(file.status.st_mode)) failRead(path, EISDIR);
    if (!S_ISREG(file.status.st_mode)) failRead(path, EINVAL);
    if (const int error = readAll(fd.get(), &file.bytes); error != 0) failRead(path, error);
    return file;
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    TemporaryFile(const std::string& directory, const std::string& baseName)
        : path_(directory + "/." + baseName + ".XXXXXX"), fd_(::mkostemp(path_.data(), O_CLOEXEC)) {
        if (fd_.get() < 0) path_.clear();
    }
    ~TemporaryFile() {
        fd_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool created() const { return !path_.empty(); }
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    int close() { return fd_.reset(); }
    void keep() { path_.clear(); }

private:
    std::string path_;
    Descriptor fd_;
};

void splitAtLastSlash(const std::string& path, std::string* directory, std::string* baseName) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *directory = ".";
        *baseName = path;
    } else {
        *directory = slash == 0 ? "/" : path.substr(0, slash);
        *baseName = path.substr(slash + 1);
    }
}

// The existing file's SELinux context onto the temporary file. 0 or an errno value.
int copySelinuxContext(const std::string& from, const std::string& to) {
    if (!selinuxContextsApply()) return 0;
    const SelinuxCalls& calls = selinuxCalls();
    char* context = nullptr;
    errno = 0;
    if (calls.getFileCon(from.c_str(), &context) < 0 || context == nullptr) return lastError();
    errno = 0;
    const int result = calls.setFileCon(to.c_str(), context);
    const int error = result < 0 ? lastError() : 0;
    calls.freeCon(context);
    return error;
}

// The names of a descriptor's extended attributes (0 or an errno value). A file system without
// them answers none.
int listAttributes(int fd, std::vector<std::string>* names) {
    names->clear();
    std::vector<char> buffer;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP ? 0 : errno;
        buffer.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::flistxattr(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == ERANGE) continue;  // grew in between
            return errno;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const std::string name(buffer.data() + at);
            at += name.size() + 1;
            if (!name.empty()) names->push_back(name);
        }
        return 0;
    }
}

int readAttribute(int fd, const std::string& name, std::vector<char>* value) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) return errno;
        value->resize(static_cast<std::size_t>(size));
        const ssize_t got = ::fgetxattr(fd, name.c_str(), value->data(), value->size());
        if (got < 0) {
            if (errno == ERANGE) continue;
            return errno;
        }
        value->resize(static_cast<std::size_t>(got));
        return 0;
    }
}

// Every extended attribute of the existing file (POSIX ACLs included) onto the temporary file,
// and none that the file lacks (a default ACL of the directory gives the new file one). The
// SELinux label is left to copySelinuxContext where contexts apply. 0 or an errno value.
int copyExtendedAttributes(const std::string& from, const struct stat& fromStatus, int to) {
    Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (source.get() < 0) return errno;
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) return errno;
    // The attributes of the file that was read, not of one put there since.
    if (status.st_dev != fromStatus.st_dev || status.st_ino != fromStatus.st_ino) return ESTALE;

    const bool skipSelinux = selinuxContextsApply();
    const auto copied = [skipSelinux](const std::string& name) {
        return !(skipSelinux && name == "security.selinux");
    };
    std::vector<std::string> names;
    if (const int error = listAttributes(source.get(), &names); error != 0) return error;
    std::vector<char> value;
    for (const std::string& name : names) {
        if (!copied(name)) continue;
        if (const int error = readAttribute(source.get(), name, &value); error != 0) return error;
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return errno;
    }
    std::vector<std::string> present;
    if (const int error = listAttributes(to, &present); error != 0) return error;
    const std::set<std::string> wanted(names.begin(), names.end());
    for (const std::string& name : present) {
        if (!copied(name) || wanted.count(name) != 0) continue;
        if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return errno;
    }
    return 0;
}

void syncDirectory(const std::string& directory) {
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is in place already; a failing directory sync only weakens durability.
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        logLine(log::WARN, "Unable to sync directory ", directory, ": ", std::strerror(errno));
    }
}

// The file itself is a mount point (a single bound file): the bytes are written in place and
// read back; any failure writes the original back before it is reported.
void writeInPlace(const std::string& path, const ExistingFile& file, const std::string& text) {
    Descriptor fd(::open(file.realPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) failWrite(path, lastError());
    const auto put = [&fd](const std::string& bytes) -> int {
        if (const int error = writeAll(fd.get(), bytes, 0); error != 0) return error;
        if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return errno;
        if (::fsync(fd.get()) != 0) return errno;
        return 0;
    };
    int error = put(text);
    if (error == 0) {
        std::string back;
        error = readAll(fd.get(), &back);
        if (error == 0 && back != text) error = EIO;
    }
    if (error != 0) {
        if (put(file.bytes) != 0) {
            logLine(log::ERROR, "Unable to restore the original content of ", path);
        }
        failWrite(path, error);
    }
}

// Replaces `target` (the resolved path) by `text`; `file` holds the kept original when it exists.
void replace(const std::string& path, const std::string& target, const ExistingFile* file, const std::string& text,
             mode_t modeIfCreated) {
    std::string directory;
    std::string baseName;
    splitAtLastSlash(target, &directory, &baseName);

    TemporaryFile temporary(directory, baseName);
    if (!temporary.created()) failWrite(path, lastError());
    // The bytes first (the new file is root's and 0600 until then): a write takes file
    // capabilities and set-id bits off a file, and changing the owner does too, so the
    // attributes and the mode come after both.
    if (const int error = writeAll(temporary.fd(), text, 0); error != 0) failWrite(path, error);
    if (file != nullptr) {
        if (::fchown(temporary.fd(), file->status.st_uid, file->status.st_gid) != 0) failWrite(path, lastError());
        if (const int error = copyExtendedAttributes(target, file->status, temporary.fd()); error != 0) {
            failWrite(path, error);
        }
        // After the ACL: the mode then sets its mask as the original has it.
        if (::fchmod(temporary.fd(), file->status.st_mode & 07777) != 0) failWrite(path, lastError());
        if (const int error = copySelinuxContext(target, temporary.path()); error != 0) failWrite(path, error);
    } else if (::fchmod(temporary.fd(), modeIfCreated & 07777) != 0) {
        failWrite(path, lastError());
    }
    if (::fsync(temporary.fd()) != 0) failWrite(path, lastError());
    if (temporary.close() != 0) failWrite(path, lastError());

    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        const int error = errno;
        if (error != EBUSY || file == nullptr) failWrite(path, error);
        writeInPlace(path, *file, text);
        return;  // the temporary file goes away with its guard
    }
    temporary.keep();
    syncDirectory(directory);
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string transform_numbered_lines(const std::string& text, const NumberedLineTransform& transform) {
    std::string result;
    result.reserve(text.size() + 128);
    const std::vector<std::string_view> lines = split_lines(text);
    for (std::size_t number = 0; number < lines.size(); ++number) {
        const std::string line(lines[number]);
        const std::string replaced = line_too_long_to_test(line) ? line : transform(number, line);
        if (!replaced.empty()) {
            result += replaced;
            result += '\n';
        }
    }
    return result;
}

std::string transform_lines(const std::string& text, const LineTransform& transform) {
    return transform_numbered_lines(text, [&transform](std::size_t, const std::string& line) { return transform(line); });
}

std::string read_whole_file(const std::string& path) {
    return readExisting(path, false)->bytes;
}

void rewrite_file(const std::string& path, const std::function<std::string(const std::string& content)>& edit) {
    const ExistingFile file = *readExisting(path, false);
    const std::string text = edit(file.bytes);
    if (text == file.bytes) return;
    replace(path, file.realPath, &file, text, 0);
}

void rewrite_file_lines(const std::string& path, const LineTransform& transform) {
    rewrite_file(path, [&transform](const std::string& content) { return transform_lines(content, transform); });
}

void write_whole_file(const std::string& path, const std::string& content, mode_t mode_if_created) {
    const std::optional<ExistingFile> file = readExisting(path, true);
    if (file) {
        if (content == file->bytes) return;
        replace(path, file->realPath, &*file, content, 0);
    } else {
        replace(path, path, nullptr, content, mode_if_created);
    }
}

}  // namespace qk::pamconf
