// What detection needs of the cloud event upload, behind one small interface, and an idle form
// for tests and development mode (`newIdleUploader`): it sends nothing, drops
// kicks, marks no clock skew, and its loop only waits for its context.
//
// The detection manager starts `run` on its own task and kicks it from runner tasks; the status
// asks `clockSkew` from request tasks. Implementations are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/age_clock.h"
#include "core/clock.h"
#include "core/context.h"

namespace krv {

class eventStore;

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

// What the detection manager lends the uploader it makes: its journal, its clock, its age
// clock (what the queue's ages of loaded events go by), its rate-limited log (one line per key
// and hour) and whether the application is still attached.
struct uploaderEnv {
  std::shared_ptr<eventStore> store;
  std::shared_ptr<const clockSeam> clock;
  std::shared_ptr<const ageClock> ages;  // absent: the wall clock
  std::function<void(const std::string& key, const std::string& line)> logEvery;
  std::function<bool()> hasApp;
};
using uploaderFactory = std::function<std::shared_ptr<eventUploader>(uploaderEnv)>;

}  // namespace krv
