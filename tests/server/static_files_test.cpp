#include "server/static_files.h"

#include <gtest/gtest.h>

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
    std::ifstream in(std::string(KRV_SOURCE_DIR) + "/ui/" + std::string(f.path), std::ios::binary);
    ASSERT_TRUE(in) << f.path;
    const std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(f.data), f.size), disk) << f.path;
    EXPECT_EQ(f.data[f.size], 0) << f.path << ": the terminating byte";
  }
}

}  // namespace
}  // namespace krv
