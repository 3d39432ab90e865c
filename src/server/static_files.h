// The interface's static files, embedded in the executable at build time (cmake/embed.cmake
// turns every file under ui/ into one entry of a generated table) and served from memory, or
// from the executable's file where its bytes lie there (see exeFileBytes).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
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

// A file that is not part of the build (the overlay's model, which the user puts beside the
// executable): read at each request from `path()`, opened without following links and without
// blocking, and served with `contentType` only when it is a regular file of at most `maxBytes`;
// anything else is 404.
HttpHandler diskFile(std::function<std::string()> path, std::string contentType, size_t maxBytes = size_t{512} << 20);

// "models/yolox_tiny.onnx" in the executable's folder (through /proc/self/exe); "" when that
// cannot be read.
std::string overlayModelPath();

}  // namespace krv
