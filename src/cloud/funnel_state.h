// The funnel's state file, funnel-state.json, as the reporter's files share it: the value a load
// hands the reporter (`funnelReporter::loaded`) and the copy a write encodes. The load and the
// codec are in funnel_state.cpp; they hold no lock of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud/funnel.h"

namespace krv {

inline constexpr std::string_view kFunnelStateName = "funnel-state.json";

struct funnelStateDoc;

// The state as written: taken under `mu`, encoded and written outside it.
struct funnelStateCopy {
  std::string funnelID;
  bool isTest = false;
  std::vector<int> seen;
  std::string_view consent, installKind, consentOutcome;
  bool consentSent = false, consentReported = false;
  std::vector<funnelPending> pending;
};

std::string encodeFunnelState(const funnelStateCopy& s);
// "none", "granted" or "denied" by consent kind.
std::string_view funnelConsentName(int c);

struct funnelReporter::loaded {
  consentKind consent = consentKind::none;
  std::string_view installKind = "fresh", consentOutcome;
  std::string funnelID;
  bool isTest = false, consentSent = false, consentReported = false;
  std::vector<int> seen;
  std::vector<funnelPending> pending;
  bool write = false, readOnly = false;

  // Nothing is sent and nothing written until the next start.
  static loaded readOnlyState() {
    loaded st;
    st.consent = consentKind::denied;
    st.readOnly = true;
    return st;
  }
  // No state yet: a fresh one, written at once.
  static loaded freshState() {
    loaded st;
    st.write = true;
    return st;
  }
  // A version 1 file: an upgrade with its test mark, written again as version 2.
  static loaded fromVersion1(const funnelStateDoc& d);
  static loaded fromVersion2(const funnelStateDoc& d);
};

}  // namespace krv
