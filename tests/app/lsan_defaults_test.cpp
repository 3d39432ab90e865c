// The leak checker's suppressions for this test binary. GLib leaks its quark table's old block
// by design each time the table grows (lookups stay lock-free), and GStreamer's type system (the
// WebRTC module that the app tests load) grows it; the stack of that allocation ends inside GLib,
// so only GLib itself is named.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
