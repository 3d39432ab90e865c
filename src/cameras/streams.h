// Stream registration: every camera in the table has its streams in the current go2rtc process
// (main: the camera's name; sub: the name + "_sub"), unless go2rtc refused them (logged).
//
// All changes of go2rtc's stream set happen under the registration lock `addMu` of the camera
// table, which the supervisor also holds while it fills a restarted process and publishes it. A
// caller that registered a camera in some process calls syncStreams with that process's epoch
// after putting the camera into the table, so a restart published in between gets it too.
#pragma once

#include <memory>
#include <string>

#include "cameras/camstore.h"
#include "cameras/go2rtc.h"
#include "core/context.h"

namespace krv {

struct registerResult {
  bool subOK = false;
  Status main;  // the main stream's failure, if any
};

// Main stream, then the sub-stream when a sub address is given. The caller holds addMu.
registerResult registerCamStreams(const go2rtcProc& p, const std::string& name, const std::string& mainURL,
                                  const std::string& subURL);
// Every camera of the table into p; returns how many main streams failed. The caller holds addMu.
int registerStreams(camTable& t, const Context& ctx, const go2rtcProc& p);
// Re-registers one camera in the current process when a restart was published after `epoch`.
// Takes addMu itself.
void syncStreams(camTable& t, uint64_t epoch, const std::string& name);

}  // namespace krv
