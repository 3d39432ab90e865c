// The leak checker's suppressions for this test binary: the GUI stack the tray and the window use
// keeps its process-lifetime allocations (type registrations, font caches, the bus singleton).
// Only those libraries are named; our own code is checked in full. Same list as lsan.supp.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libfontconfig.so\n"
         "leak:libgdk_pixbuf\nleak:libdbus-1.so\nleak:libdbusmenu-glib.so\n";
}
