#include "detection/detect_upload.h"

namespace krv {

namespace {

class idleUploader final : public eventUploader {
 public:
  void run(const Context& ctx) override { ctx.wait(); }
  void kick() override {}
  bool clockSkew(const std::string&) const override { return false; }
};

}  // namespace

std::shared_ptr<eventUploader> newIdleUploader() { return std::make_shared<idleUploader>(); }

}  // namespace krv
