// The process's quit signals: SIGINT, SIGTERM and SIGHUP. Libraries loaded with the program
// (WebKitGTK's JavaScript engine among them) start threads before `main`, with every signal
// unblocked; a signal the kernel hands to such a thread while its action is the default ends
// the process there and then, with no ordered stop. So the program's entry installs one handler
// for the three before any library's initialiser runs (the executable's preinit array), and the
// handler only raises an eventfd: whichever thread takes the signal, the process goes on and the
// mode's quit path, which polls that descriptor, runs the stop.
//
// Modes without an ordered stop of their own (the tray agent, the window process, the
// subcommands) call releaseQuitSignals, which gives the signals their default action back and
// ends the process as the default would have when one was already taken.
//
// Every function is safe from any thread; installQuitSignals and quitSignalTaken are also
// async-signal-safe and need no constructed C++ object (they run before static initialisation).
#pragma once

#include <signal.h>

namespace krv {

// Installs the handler and makes the descriptor; once per process, later calls do nothing.
void installQuitSignals();
// Readable (an eventfd: one read clears it) once a quit signal was taken since the install; -1
// before it or when the descriptor could not be made.
int quitSignalFd();
// The last quit signal taken, or 0.
int quitSignalTaken();
// The three signals as a set (for a thread that blocks them while it starts others).
sigset_t quitSignalSet();
// The default action again for the three; a signal taken before this call is raised anew.
void releaseQuitSignals();

}  // namespace krv
