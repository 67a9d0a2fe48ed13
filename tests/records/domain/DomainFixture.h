#pragma once

// Fixture files for the computer-domain tests: every fixed system path is read below a private
// temporary root, so a file the test does not write is simply missing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "core/util/StringUtils.h"
#include "records/SystemFiles.h"
#include "tests/core/log/LogLines.h"
#include "tests/support/TempDir.h"

namespace qk::test {

class DomainFilesTest : public ::testing::Test {
protected:
    void SetUp() override { setSystemFileRoot(root_.path()); }
    void TearDown() override { resetSystemFilePaths(); }

    // Writes the fixture for a fixed system path ("/etc/sssd/sssd.conf") and returns where it
    // lives.
    std::string writeSystemFile(const std::string& fixedPath, const std::string& content) {
        const std::string path = root_.path() + fixedPath;
        makeParents(path);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out) ADD_FAILURE() << "cannot write " << path;
        return path;
    }

    // Puts a directory where the file should be: it exists but yields no text.
    void makeDirectoryAt(const std::string& fixedPath) {
        const std::string path = root_.path() + fixedPath;
        makeParents(path);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << path;
    }

    std::string pathOf(const std::string& fixedPath) const { return root_.path() + fixedPath; }

private:
    static void makeParents(const std::string& path) {
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            ::mkdir(path.substr(0, slash).c_str(), 0700);
        }
    }

    TempDir root_;
};

// The log lines in `bytes` as "LEVEL text": level name without padding, text without the
// trace indentation ("ERROR Hostname not found").
inline std::vector<std::string> levelAndText(const std::string& bytes) {
    std::vector<std::string> result;
    for (const std::string& line : logLines(bytes)) {
        if (line.size() < 10 || line[5] != '|' || line[9] != '|') continue;
        result.push_back(rtrim(line.substr(0, 5)) + " " + ltrim(line.substr(10)));
    }
    return result;
}

}  // namespace qk::test
