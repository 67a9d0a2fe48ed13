// A shared object of ours that carries the SQLite wrapper must export nothing of SQLite: the PAM
// modules are loaded into hosts (gdm, polkit) that may have the system libsqlite3 loaded already.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/storage/sqlite/SqliteTestHelpers.h"
#include "tests/support/TempDir.h"

namespace {

const char* const kProbe = QK_SYMBOL_PROBE_PATH;

// The symbol names that `nm` lists with the given options.
std::vector<std::string> symbols(const std::string& options) {
  const std::string command = "nm " + options + " '" + kProbe + "' 2>/dev/null";
  std::vector<std::string> names;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string field;
    std::string last;
    while (fields >> field) last = field;
    if (!last.empty()) names.push_back(last);
  }
  pclose(pipe);
  return names;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

TEST(SymbolExport, NoSqliteSymbolIsExported) {
  const auto exported = symbols("-D --defined-only");
  ASSERT_FALSE(exported.empty()) << "nm found no exported symbol in " << kProbe;
  bool entryPoint = false;
  for (const auto& name : exported) {
    EXPECT_FALSE(startsWith(name, "sqlite3") || startsWith(name, "sqlcipher")) << name;
    entryPoint = entryPoint || name == "qk_probe_create_store";
  }
  EXPECT_TRUE(entryPoint) << joined(exported);
}

TEST(SymbolExport, TheWrapperAndSqliteAreInsideTheObject) {
  // The check above means something only when SQLite is really linked in, as local symbols.
  bool found = false;
  for (const auto& name : symbols("--defined-only")) found = found || name == "sqlite3_open_v2";
  EXPECT_TRUE(found);
}

TEST(SymbolExport, TheLoadedObjectCreatesAKeyedStore) {
  void* module = dlopen(kProbe, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using CreateStore = int (*)(const char*, const char*);
  auto create = reinterpret_cast<CreateStore>(dlsym(module, "qk_probe_create_store"));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(dlsym(module, "sqlite3_open_v2"), nullptr);
  qk::test::TempDir dir;
  const std::string path = dir.file("probe.db");
  EXPECT_EQ(create(path.c_str(), qk::test::kStoreKey.c_str()), 0);
  EXPECT_FALSE(qk::test::isPlainSqliteFile(path));
  // Left loaded: ThreadSanitizer's exit handlers call into an object unloaded by dlclose.
}

}  // namespace
