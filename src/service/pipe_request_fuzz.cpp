// Fuzz entry point: one line on the service channel, read as the server reads a request and as
// an agent reads each kind of reply. A refused request carries one of the channel's codes; an
// accepted one, and every reply that reads, comes back the same through its own encoder.
#include <cstdlib>
#include <string>

#include "service/pipe_server.h"

namespace {

template <class Read, class Same>
void roundTrip(const krv::Json& j, Read read, Same same) {
  auto r = read(j);
  if (!r) {
    if (r.error().message().empty()) std::abort();
    return;
  }
  auto back = read(krv::Json::parse(krv::dumpJson(krv::toJson(*r))));
  if (!back || !same(*r, *back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > krv::kPipeMaxLine) return 0;  // longer lines are refused before they are read
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto r = krv::decodeRequestLine(line)) {
    auto back = krv::decodeRequestLine(krv::encodeRequest(*r));
    if (!back || back->v != 1 || back->op != r->op || back->result != r->result) std::abort();
  } else {
    const std::string& code = r.error().code();
    if (code != krv::kCodeBadRequest && code != krv::kCodeUnsupportedVersion) std::abort();
  }

  auto j = krv::parseJson(line);
  if (!j) return 0;
  roundTrip(*j, krv::statusFromJson, [](const krv::statusReply& a, const krv::statusReply& b) {
    return a.running == b.running && a.is_owner == b.is_owner && a.owner_pinned == b.owner_pinned &&
           a.owner_name == b.owner_name && a.owner_unknown == b.owner_unknown && a.cameras == b.cameras &&
           a.remote == b.remote;
  });
  roundTrip(*j, krv::ticketFromJson, [](const krv::ticketReply& a, const krv::ticketReply& b) {
    return a.port == b.port && a.ticket == b.ticket && a.site_base == b.site_base;
  });
  roundTrip(*j, krv::updateFromJson, [](const krv::updateReply& a, const krv::updateReply& b) {
    return a.available == b.available && a.version == b.version && a.state == b.state;
  });
  roundTrip(*j, krv::eventFromJson, [](const krv::eventLine& a, const krv::eventLine& b) {
    return a.event == b.event && a.name == b.name;
  });
  return 0;
}
