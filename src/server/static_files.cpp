#include "server/static_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "core/self_exe.h"
#include "server/guard.h"

namespace krv {

namespace {
// A file of the table, and where its bytes lie in the executable's file when they do.
struct servedFile {
  const embeddedFile* f;
  std::optional<exeBytes> at;
};
}  // namespace

HttpHandler staticFiles(std::span<const embeddedFile> files) {
  auto index = std::make_shared<std::unordered_map<std::string_view, servedFile>>();
  for (const auto& f : files) {
    servedFile sf{&f, std::nullopt};
    // A table whose bytes are not the executable's own (a test's) is served from memory.
    if (f.size > 0)
      if (auto at = exeFileBytes(f.data, f.size)) sf.at = *at;
    (*index)[f.path] = sf;
  }
  return [index](HttpRequest& req, HttpResponse& res) {
    auto notFound = [&] { writePlain(res, 404, "404 page not found"); };
    if (req.method != "GET" && req.method != "HEAD") return notFound();
    std::string_view p = req.path;
    p.remove_prefix(1);  // canonical paths begin with "/"
    if (p == "index.html" || p.ends_with("/index.html")) {
      // Appended piece by piece: `"/" + text` trips GCC 12's false -Wrestrict and
      // -Wstringop-overflow (its bug 105651).
      std::string folder = "/";
      folder += p.substr(0, p.size() - std::string_view("index.html").size());
      if (!req.rawQuery.empty()) {
        folder += '?';
        folder += req.rawQuery;
      }
      res.status = 301;
      res.setHeader("Location", folder);
      return;
    }
    // Only a folder's name is built anew; a file's is looked up as it stands.
    std::string folderIndex;
    if (p.empty() || p.ends_with('/')) p = folderIndex = std::string(p) + "index.html";
    auto it = index->find(p);
    if (it == index->end()) return notFound();
    const embeddedFile& f = *it->second.f;
    res.status = 200;
    res.setHeader("Content-Type", std::string(f.contentType));
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.staticBody = std::string_view(reinterpret_cast<const char*>(f.data), f.size);
    if (const auto& at = it->second.at) {
      res.staticFd = at->fd;
      res.staticOffset = at->offset;
    }
  };
}

HttpHandler diskFile(std::function<std::string()> path, std::string contentType, size_t maxBytes) {
  return [path = std::move(path), contentType = std::move(contentType), maxBytes](HttpRequest& req, HttpResponse& res) {
    auto notFound = [&] { writePlain(res, 404, "404 page not found"); };
    if (req.method != "GET" && req.method != "HEAD") return notFound();
    std::string p = path();
    if (p.empty()) return notFound();
    // O_NONBLOCK: a FIFO put at the name must not hold the request; O_NOFOLLOW: a link is
    // refused rather than followed to wherever it points.
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return notFound();
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
      ::close(fd);
      return notFound();
    }
    std::string body;
    body.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < body.size()) {
      ssize_t n = ::pread(fd, body.data() + got, body.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file cut short while being read is not served as if whole.
    if (got != body.size()) return notFound();
    res.status = 200;
    res.setHeader("Content-Type", contentType);
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Cache-Control", "no-store");
    res.body = std::move(body);
  };
}

std::string overlayModelPath() {
  auto dir = selfExeDir();
  return dir ? *dir + "/models/yolox_tiny.onnx" : std::string();
}

}  // namespace krv
