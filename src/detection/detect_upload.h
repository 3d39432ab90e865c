// What detection needs of the cloud event upload, behind one small interface, and the form that
// stands in while the cloud side has not landed (`newIdleUploader`): it sends nothing, drops
// kicks, marks no clock skew, and its loop only waits for its context.
//
// The detection manager starts `run` on its own task and kicks it from runner tasks; the status
// asks `clockSkew` from request tasks. Implementations are thread-safe.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"

namespace krv {

class eventUploader {
 public:
  virtual ~eventUploader() = default;
  virtual void run(const Context& ctx) = 0;
  // Asks for an upload cycle soon; never waits, a kick already waiting absorbs this one.
  virtual void kick() = 0;
  // True while the camera's clock-skew mark is less than 5 minutes old.
  virtual bool clockSkew(const std::string& camera) const = 0;
};

std::shared_ptr<eventUploader> newIdleUploader();

}  // namespace krv
