// The interface's static files, embedded in the executable at build time (cmake/embed.cmake
// turns every file under ui/ into one entry of a generated table) and served from memory.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/http.h"

namespace krv {

struct embeddedFile {
  std::string_view path;         // relative to ui/, "/"-separated: "index.html", "js/app.js"
  std::string_view contentType;  // by extension, fixed at build time
  const unsigned char* data;
  size_t size;
};

// The generated table of the ui/ folder (defined in the generated source of the krv_ui target).
std::span<const embeddedFile> uiFiles();

// The "/" handler over a file table: GET and HEAD of a file serve its bytes with its type; a
// folder ("/" or "/x/") answers with its "index.html"; a request naming ".../index.html" is
// redirected to its folder; anything else (other methods, unknown files, folders without an
// index) is 404. The table must outlive the handler.
HttpHandler staticFiles(std::span<const embeddedFile> files);

}  // namespace krv
