// The libraries that the deliverables link carry no test seam: every function that exists only
// under QK_TEST_HOOKS lives in a `test` or `test_hooks` namespace or ends in "ForTest(s)", and
// none of those may be defined in a release library. The test variant must have them, or the
// check would pass for a wrong reason (a name pattern that no longer matches anything).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Demangled names of the symbols defined in an archive; `ok` is false when nm failed.
struct SymbolList {
  bool ok = false;
  std::vector<std::string> names;
};

SymbolList definedSymbols(const std::string& archive) {
  SymbolList list;
  const std::string command = "'" QK_NM "' -C --defined-only '" + archive + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return list;
  std::string text;
  char chunk[4096];
  while (fgets(chunk, sizeof chunk, pipe) != nullptr) {
    text += chunk;
    if (!text.empty() && text.back() == '\n') {
      // "<address> <type> <name>"; member headers ("file.o:") and blank lines have no type.
      text.pop_back();
      std::istringstream line(text);
      std::string address, type;
      if (line >> address >> type && type.size() == 1) {
        std::string name;
        std::getline(line >> std::ws, name);
        if (!name.empty()) list.names.push_back(name);
      }
      text.clear();
    }
  }
  list.ok = pclose(pipe) == 0;
  return list;
}

bool isTestSeam(const std::string& name) {
  for (const char* marker : {"::test::", "::test_hooks::", "ForTest"}) {
    if (name.find(marker) != std::string::npos) return true;
  }
  return false;
}

// "<name> <archive>" lines written by the build for every release library.
std::vector<std::pair<std::string, std::string>> releaseLibraries() {
  std::vector<std::pair<std::string, std::string>> libraries;
  std::ifstream in(QK_RELEASE_LIBRARY_LIST);
  std::string name, path;
  while (in >> name >> path) libraries.emplace_back(name, path);
  return libraries;
}

TEST(ReleaseLibrary, NoReleaseLibraryDefinesATestSeam) {
  const auto libraries = releaseLibraries();
  ASSERT_FALSE(libraries.empty()) << "no release library listed in " << QK_RELEASE_LIBRARY_LIST;
  EXPECT_EQ(libraries.front().first, "qk");
  for (const auto& [name, path] : libraries) {
    const SymbolList symbols = definedSymbols(path);
    ASSERT_TRUE(symbols.ok && !symbols.names.empty()) << "nm could not read " << path;
    for (const auto& symbol : symbols.names) EXPECT_FALSE(isTestSeam(symbol)) << name << ": " << symbol;
  }
}

TEST(ReleaseLibrary, TheTestVariantHasTheSeamsTheCheckLooksFor) {
  const SymbolList symbols = definedSymbols(QK_TEST_LIBRARY_PATH);
  ASSERT_TRUE(symbols.ok) << "nm could not read " << QK_TEST_LIBRARY_PATH;
  // One seam of each naming form, from different folders.
  for (const char* expected : {"qk::test::installEnvironment(", "qk::test_hooks::setCipherMigrationFaults(",
                               "qk::setGroupFilePathForTest(", "qk::SqliteDatabase::nativeHandleForTests()"}) {
    bool found = false;
    for (const auto& symbol : symbols.names) {
      found = found || (symbol.rfind(expected, 0) == 0 && isTestSeam(symbol));
    }
    EXPECT_TRUE(found) << expected;
  }
}

}  // namespace
