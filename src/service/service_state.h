// `serviceState`: what the core keeps only in service mode (its presence on `app` means service
// mode). The service channel publishes its notifier here while it serves; the updater reads it
// without a lock, so it is an atomically swapped pointer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace krv {

class ownerStore;

// One line of an agent's events stream: the event word and, for a launch, the installer's name
// (empty otherwise).
struct eventLine {
  std::string event;
  std::string name;
};

// Delivers an event to the agent of one login session; false when no agent of that session
// took it (none listening, or its queue full).
using agentNotifier = std::function<bool(const std::string& session, const eventLine& ev)>;

struct serviceState {
  std::shared_ptr<ownerStore> own;  // may be absent
  int webrtcPort = 0;
  // Set once at core start when the WebRTC port was found taken; the go2rtc supervisor then
  // never gives up restarting go2rtc.
  bool webrtcBusy = false;
  // Set and cleared by the service channel; empty while no channel serves.
  std::atomic<std::shared_ptr<const agentNotifier>> notifyAgent;
};

}  // namespace krv
