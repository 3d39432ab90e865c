// What the local server serves: a handler, and a screen that judges each request at its header.
//
// The screen sees a request as soon as its header is complete, before any byte of its body has
// been read (`body` is empty), and says what becomes of the body. A refusal is thus answered
// without reading a body that the request was never going to be allowed to deliver, and a
// request that no route takes cannot make the server hold its body either.
#pragma once

#include <functional>

#include "core/http.h"

namespace krv {

enum class headerVerdict {
  readBody,  // read the body within its limits, then call the handler
  noBody,    // call the handler without reading the body; a body sent along is never read
  // As noBody, and the handler never waits (a route the table marks non-blocking): the server
  // may answer the request on an event-loop thread, without giving it a thread of its own.
  nonBlocking,
  refused,   // the screen has written the reply into the response; the handler is not called
};

// Given the request without its body and the response the handler will later get (headers the
// screen sets, such as the guard's, stay on it).
using HttpScreen = std::function<headerVerdict(HttpRequest&, HttpResponse&)>;

struct HttpService {
  HttpScreen screen;  // empty: every request has its body read
  HttpHandler handler;
};

}  // namespace krv
