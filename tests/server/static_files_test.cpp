#include "server/static_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace krv {
namespace {

const unsigned char kIndex[] = "<p>root</p>";
const unsigned char kApp[] = "export {}";
const unsigned char kSubIndex[] = "<p>sub</p>";
const embeddedFile kFiles[] = {
    {"index.html", "text/html; charset=utf-8", kIndex, sizeof kIndex - 1},
    {"js/app.js", "text/javascript; charset=utf-8", kApp, sizeof kApp - 1},
    {"sub/index.html", "text/html; charset=utf-8", kSubIndex, sizeof kSubIndex - 1},
};

TEST(StaticFiles, ServesFilesFoldersAndRedirectsIndex) {
  auto h = staticFiles(kFiles);
  struct tc {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* extra;  // Location or Content-Type
  } cases[] = {
      {"GET", "/", 200, "<p>root</p>", "text/html; charset=utf-8"},
      {"HEAD", "/", 200, "<p>root</p>", "text/html; charset=utf-8"},
      {"GET", "/js/app.js", 200, "export {}", "text/javascript; charset=utf-8"},
      {"GET", "/sub/", 200, "<p>sub</p>", "text/html; charset=utf-8"},
      {"GET", "/index.html", 301, "", "/"},
      {"GET", "/sub/index.html", 301, "", "/sub/"},
      {"GET", "/js/", 404, "", nullptr},
      {"GET", "/sub", 404, "", nullptr},
      {"GET", "/missing.js", 404, "", nullptr},
      {"POST", "/js/app.js", 404, "", nullptr},
      {"DELETE", "/", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.path = c.path;
    HttpResponse res;
    h(req, res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res.staticBody, c.body);
      EXPECT_EQ(res.header("Content-Type"), c.extra);
    } else if (c.status == 301) {
      EXPECT_EQ(res.header("Location"), c.extra);
    }
  }
}

TEST(StaticFiles, TheBuiltTableHasTheInterfaceIndex) {
  bool found = false;
  for (const auto& f : uiFiles())
    if (f.path == "index.html") found = f.contentType == "text/html; charset=utf-8" && f.size > 0;
  EXPECT_TRUE(found);
}

// The table's sizes come from the assembled bytes: each entry is exactly its file in ui/, so an
// edit that changes a length between configures is served whole.
TEST(StaticFiles, TheBuiltTableHoldsEachFileWhole) {
  ASSERT_FALSE(uiFiles().empty());
  for (const auto& f : uiFiles()) {
    // The runtime files under vendor/ come from npm, not from ui/.
    if (f.path.starts_with("vendor/")) continue;
    std::ifstream in(std::string(KRV_SOURCE_DIR) + "/ui/" + std::string(f.path), std::ios::binary);
    ASSERT_TRUE(in) << f.path;
    const std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(f.data), f.size), disk) << f.path;
    EXPECT_EQ(f.data[f.size], 0) << f.path << ": the terminating byte";
  }
}

// Each built file's reply says where its bytes lie in the executable's file, and they are the
// same bytes there; a table whose bytes are not in the file (kept in memory) says nowhere.
TEST(StaticFiles, BuiltFilesAreFoundInTheExecutable) {
  auto h = staticFiles(uiFiles());
  for (const auto& f : uiFiles()) {
    if (f.size == 0) continue;
    HttpRequest req;
    req.method = "GET";
    req.path = "/" + std::string(f.path);
    if (f.path.ends_with("index.html")) req.path.resize(req.path.size() - 10);
    HttpResponse res;
    h(req, res);
    ASSERT_EQ(res.status, 200) << f.path;
    ASSERT_GE(res.staticFd, 0) << f.path;
    std::string back(f.size, '\0');
    ASSERT_EQ(::pread(res.staticFd, back.data(), back.size(), off_t(res.staticOffset)), ssize_t(f.size)) << f.path;
    EXPECT_TRUE(back == res.staticBody) << f.path;
  }
  std::string heap = "<p>from the heap</p>";
  const embeddedFile inMemory[] = {{"a.html", "text/html; charset=utf-8",
                                    reinterpret_cast<const unsigned char*>(heap.data()), heap.size()}};
  HttpRequest req;
  req.method = "GET";
  req.path = "/a.html";
  HttpResponse res;
  staticFiles(inMemory)(req, res);
  EXPECT_EQ(res.staticBody, heap);
  EXPECT_EQ(res.staticFd, -1);
}

// The model file is the user's: only a regular file at the very name is served; a link, a FIFO
// (which must not hang the request), a folder, a missing or an oversized file is 404.
TEST(StaticFiles, DiskFileServesOnlyARegularFile) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("krv-diskfile-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream(dir / "model.onnx", std::ios::binary) << "ONNX-bytes";
    std::ofstream(dir / "big.onnx", std::ios::binary) << std::string(2000, 'x');
  }
  fs::create_symlink(dir / "model.onnx", dir / "link.onnx");
  ASSERT_EQ(::mkfifo((dir / "fifo.onnx").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.onnx");
  struct tc {
    const char* name;
    const char* method;
    int status;
  } cases[] = {
      {"model.onnx", "GET", 200}, {"model.onnx", "HEAD", 200}, {"model.onnx", "POST", 404},
      {"link.onnx", "GET", 404},  {"fifo.onnx", "GET", 404},   {"folder.onnx", "GET", 404},
      {"none.onnx", "GET", 404},  {"big.onnx", "GET", 404},
  };
  for (const auto& c : cases) {
    auto h = diskFile([&] { return (dir / c.name).string(); }, "application/octet-stream", 1000);
    HttpRequest req;
    req.method = c.method;
    req.path = "/vendor/models/yolox_tiny.onnx";
    HttpResponse res;
    h(req, res);
    EXPECT_EQ(res.status, c.status) << c.name << " " << c.method;
    if (c.status == 200) {
      EXPECT_EQ(res.body, "ONNX-bytes");
      EXPECT_EQ(res.header("Content-Type"), "application/octet-stream");
    }
  }
  auto none = diskFile([] { return std::string(); }, "application/octet-stream");
  HttpRequest req;
  req.method = "GET";
  HttpResponse res;
  none(req, res);
  EXPECT_EQ(res.status, 404);
  fs::remove_all(dir);
}

TEST(StaticFiles, TheModelIsLookedForBesideTheExecutable) {
  std::string p = overlayModelPath();
  ASSERT_FALSE(p.empty());
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(p, exe.substr(0, exe.rfind('/')) + "/models/yolox_tiny.onnx");
}

}  // namespace
}  // namespace krv
