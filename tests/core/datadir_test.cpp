#include "core/datadir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/tmp_dir.h"

namespace krv {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class envGuard {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~envGuard() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string cwd() { return fs::current_path().string(); }

TEST(DataDirPath, Sources) {
  struct {
    const char* name;
    const char* flag;
    const char* local;
    const char* xdg;
    const char* home;
    std::string want;  // empty: an error
  } cases[] = {
      {"flag dot is the current folder", ".", "/l", nullptr, "/h", cwd()},
      {"relative flag made absolute and cleaned", "a/../b//c/", nullptr, nullptr, "/h", cwd() + "/b/c"},
      {"absolute flag cleaned", "/x//y/./z/..", nullptr, nullptr, nullptr, "/x/y"},
      {"LOCALAPPDATA first", "", "/l/app", "/x", "/h", "/l/app/korvane-host"},
      {"XDG_CONFIG_HOME next", "", nullptr, "/x/cfg", "/h", "/x/cfg/korvane-host"},
      {"empty LOCALAPPDATA skipped", "", "", "/x/cfg", "/h", "/x/cfg/korvane-host"},
      {"HOME/.config last", "", nullptr, nullptr, "/home/u", "/home/u/.config/korvane-host"},
      {"relative XDG_CONFIG_HOME ignored", "", nullptr, "rel", "/home/u", "/home/u/.config/korvane-host"},
      {"nothing known", "", nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    envGuard env;
    env.set("LOCALAPPDATA", c.local);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    auto p = dataDirPath(c.flag);
    if (c.want.empty()) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_TRUE(p.error().message().starts_with("каталог данных не определён: ")) << p.error().message();
    } else {
      ASSERT_TRUE(p) << c.name << ": " << p.error().message();
      EXPECT_EQ(*p, c.want) << c.name;
    }
  }
}

TEST(AgentAndServiceDirs, Sources) {
  envGuard env;
  env.set("LOCALAPPDATA", "/l");
  EXPECT_EQ(agentStateDir().value(), "/l/Korvane");
  env.set("LOCALAPPDATA", nullptr);
  env.set("XDG_CONFIG_HOME", "/x");
  EXPECT_EQ(agentStateDir().value(), "/x/Korvane");
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("HOME", nullptr);
  auto a = agentStateDir();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("каталог состояния агента не определён: "));

  env.set("ProgramData", "/pd/");
  EXPECT_EQ(serviceDataDir(), "/pd/Korvane");
  env.set("ProgramData", nullptr);
  EXPECT_EQ(serviceDataDir(), "/var/lib/Korvane");
}

TEST(ResolveDataDir, CreatesOwnerOnlyFolders) {
  krvtest::tmpDir t{"datadir"};
  const std::string want = t.path + "/a/b/korvane";
  auto p = resolveDataDir(want);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, want);
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((t.path + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(resolveDataDir(want)) << "an existing folder is fine";

  ASSERT_TRUE(writeFileAtomic(t.path + "/file", "x"));
  auto bad = resolveDataDir(t.path + "/file/sub");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("каталог данных: ")) << bad.error().message();
}

TEST(PeekVersion, Table) {
  struct {
    const char* doc;
    std::optional<double> want;
  } cases[] = {
      {R"({"version":1})", 1},
      {R"({"version":1.5})", 1.5},
      {R"({"version":2,"x":[1,2]})", 2},
      {R"({"version":"1"})", 1},
      {R"({"version":"-2e3"})", -2000},
      {R"({"version":"1.0"})", 1},
      {R"({"version":" 1"})", std::nullopt},
      {R"({"version":"01"})", std::nullopt},
      {R"({"version":"1."})", std::nullopt},
      {R"({"version":""})", std::nullopt},
      {R"({"version":"abc"})", std::nullopt},
      {R"({"version":null})", std::nullopt},
      {R"({"version":true})", std::nullopt},
      {R"({"version":[1]})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([{"version":1}])", std::nullopt},
      {R"(1)", std::nullopt},
      {R"({"version":1} x)", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peekVersion(c.doc), c.want) << c.doc;
}

TEST(UUIDv4, FormAndRandomness) {
  auto a = newUUIDv4(), b = newUUIDv4();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isUUIDv4(*a)) << *a;
  EXPECT_NE(*a, *b);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(isUUIDv4(newUUIDv4().value()));
  for (const char* bad : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-369f-a165-70867728950e",
                          "0f8fad5b-d9cb-469f-c165-70867728950e", "0f8fad5bd9cb469fa16570867728950e",
                          "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g"})
    EXPECT_FALSE(isUUIDv4(bad)) << bad;
  EXPECT_TRUE(isUUIDv4("0f8fad5b-d9cb-469f-a165-70867728950e"));
}

class InstallID : public ::testing::Test {
 protected:
  krvtest::tmpDir dir{"datadir"};
  std::string file() const { return dir.path + "/install.json"; }
  void put(const std::string& s) { ASSERT_TRUE(writeFileAtomic(file(), s)); }
  std::string content() const { return readFile(file()).value_or("<missing>"); }
};

constexpr const char* goodID = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST_F(InstallID, MissingFileCreated) {
  auto r = loadInstallID(dir.path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(isUUIDv4(r->id));
  EXPECT_FALSE(r->newer);
  EXPECT_EQ(content(), R"({"install_id":")" + r->id + R"(","version":1})");
  auto again = loadInstallID(dir.path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, r->id);
}

TEST_F(InstallID, KeptFilesStayByteForByte) {
  struct {
    const char* name;
    std::string doc;
    bool newer;
  } cases[] = {
      {"version 1", std::string(R"({"version":1,"install_id":")") + goodID + "\"}", false},
      {"version as the string 1", std::string(R"({ "install_id": ")") + goodID + R"(", "version": "1" })", false},
      {"newer version", std::string(R"({"install_id":")") + goodID + R"(","version":2,"extra":{}})", true},
      {"version 1.5 counts as newer", std::string(R"({"install_id":")") + goodID + R"(","version":1.5})", true},
  };
  for (const auto& c : cases) {
    put(c.doc);
    auto r = loadInstallID(dir.path);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->id, goodID) << c.name;
    EXPECT_EQ(r->newer, c.newer) << c.name;
    EXPECT_EQ(content(), c.doc) << c.name;
  }
}

TEST_F(InstallID, NewerWithoutIDNeverWritten) {
  const std::string doc = R"({"version":2})";
  put(doc);
  auto a = loadInstallID(dir.path);
  auto b = loadInstallID(dir.path);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->newer && b->newer);
  EXPECT_TRUE(isUUIDv4(a->id));
  EXPECT_NE(a->id, b->id) << "a fresh identifier at every start";
  EXPECT_EQ(content(), doc);
}

TEST_F(InstallID, UnusableFilesReplaced) {
  const std::string cases[] = {
      "",
      "[]",
      "{",
      "null",
      R"({"install_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","version":1})",
      std::string(R"({"install_id":")") + goodID + R"(","version":0})",
      std::string(R"({"install_id":")") + goodID + R"(","version":0.5})",
      std::string(R"({"install_id":")") + goodID + "\"}",
      R"({"install_id":42,"version":1})",
      R"({"version":1})",
  };
  for (const auto& doc : cases) {
    put(doc);
    auto r = loadInstallID(dir.path);
    ASSERT_TRUE(r) << doc << ": " << r.error().message();
    EXPECT_FALSE(r->newer) << doc;
    EXPECT_NE(r->id, goodID) << doc;
    EXPECT_TRUE(isUUIDv4(r->id));
    EXPECT_EQ(content(), R"({"install_id":")" + r->id + R"(","version":1})") << doc;
  }
}

TEST_F(InstallID, ErrorsStopTheStart) {
  // Unreadable for another reason than absence: a folder in its place.
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  auto r = loadInstallID(dir.path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("install.json: ")) << r.error().message();

  // A data directory that cannot be written: the new identifier is not used.
  auto w = loadInstallID(dir.path + "/missing-folder");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("install.json: ")) << w.error().message();
}

}  // namespace
}  // namespace krv
