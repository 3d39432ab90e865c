// The leak checker's suppressions for this test binary. GLib leaks its quark table's old block
// by design each time the table grows (lookups stay lock-free), and GStreamer's type system grows
// it; the stack of that allocation ends inside GLib, so only GLib itself is named.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

#include <openssl/crypto.h>

namespace {
// OpenSSL's cleanup at exit deletes the thread key whose destructor frees a thread's random
// generators: a thread of GStreamer's DTLS or libnice that ends after it (on a loaded machine the
// last session's threads may) leaves its generators pointed to by nothing, and the leak checker
// reports them. Without that cleanup the key stays and every thread frees its own on its way out.
const bool kNoExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace
