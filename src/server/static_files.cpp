#include "server/static_files.h"

#include <string>
#include <unordered_map>

#include "server/guard.h"

namespace krv {

HttpHandler staticFiles(std::span<const embeddedFile> files) {
  auto index = std::make_shared<std::unordered_map<std::string_view, const embeddedFile*>>();
  for (const auto& f : files) (*index)[f.path] = &f;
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
    std::string key(p);
    if (key.empty() || key.ends_with('/')) key += "index.html";
    auto it = index->find(key);
    if (it == index->end()) return notFound();
    res.status = 200;
    res.setHeader("Content-Type", std::string(it->second->contentType));
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.staticBody = std::string_view(reinterpret_cast<const char*>(it->second->data), it->second->size);
  };
}

}  // namespace krv
