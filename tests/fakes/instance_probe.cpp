// A second process over the single-instance code, for tests that need two real processes.
//
//   instance_probe hold DIR [SECONDS]  take the lock of DIR; print "owner" and "ready", then one
//                                      line per signal ("show", "quit"); a quit ends it (exit 0)
//                                      and so does the time bound (exit 9)
//   instance_probe acquire DIR         try the lock once; print "owner", "held" or "other";
//                                      on "held" raise the running copy ("notified"); the exit
//                                      code is the answer (0, 1, 2)
//   instance_probe quit DIR [MS]       exit with the code of quitInstance
// Lines go to standard output, flushed at once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/instance.h"

using namespace krv;
using namespace std::chrono_literals;

namespace {
void say(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const char* word(acquireCode c) {
  switch (c) {
    case acquireCode::owner: return "owner";
    case acquireCode::held: return "held";
    case acquireCode::heldByOther: return "other";
  }
  return "?";
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: instance_probe hold|acquire|quit DIR [ARG]\n");
    return 2;
  }
  std::string cmd = argv[1], dir = argv[2];
  if (cmd == "quit") {
    auto wait = argc > 3 ? std::chrono::milliseconds(std::atoll(argv[3])) : std::chrono::milliseconds(15000);
    return quitInstance(dir, wait);
  }
  auto a = acquireInstance(dir);
  if (!a) {
    say("error " + a.error().message());
    return 8;
  }
  say(word(a->code));
  if (cmd == "acquire") {
    if (a->code == acquireCode::held) say(notifyRunningInstance(dir) ? "notified" : "notify-failed");
    return int(a->code);
  }
  if (cmd != "hold" || a->code != acquireCode::owner) return int(a->code);
  say("ready");
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto ctx = Context::background();
  while (std::chrono::steady_clock::now() < until) {
    a->inst->Any.waitFor(ctx, 100ms);
    a->inst->Any.take();
    if (a->inst->Show.take()) say("show");
    if (a->inst->Quit.take()) {
      say("quit");
      a->inst->close();
      return 0;
    }
  }
  return 9;
}
