// A password enrollment: the host approves its own pairing code at the cloud with the user's
// access token from the sign-in and so links itself into one of the account's homes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/secretbuf.h"

namespace krv {

struct pairingInfo;

struct hostView {
  std::string id, name, platform;
  bool online = false, paired = false;
};
struct siteView {
  std::string id, name;
  std::vector<hostView> hosts;
};

struct enrollParams {
  std::string siteID, newSiteName, hostName;
  bool allowView = true;
  std::string replaceHostID;
};

// One password enrollment in progress; every field from `step` on is guarded by the account
// manager's `mu`.
struct enrollment {
  std::string email;
  // The user's access token: one buffer. Whoever sends it takes a reference; the buffer is
  // zeroed when the last reference goes, so an ending enrollment never zeroes bytes that a
  // request in flight is still sending.
  std::shared_ptr<const secretBuf> access;
  bool verified = false;
  std::string step = "choose_site";
  std::vector<siteView> sites;
  std::string replaceCandidate;
  std::shared_ptr<pairingInfo> pairing;
  std::optional<enrollParams> params;
  bool busy = false, polling = false, dropped = false;
  std::string deletedID;
  Context ctx;
  CancelFunc cancel;
};

// "u***@example.com": the first character (U+FFFD for an invalid first byte), "***", then the
// address from its last at sign; "***" alone when the at sign is first or missing.
std::string maskEmail(std::string_view email);
// The site page's address under the site base, or empty when the base is unusable.
std::string sitePageURL(std::string_view base, std::string_view page);
// Equal ignoring letter case, by Unicode case folding.
bool foldEqual(std::string_view a, std::string_view b);
// Trimmed of Unicode white space, control characters removed, invalid UTF-8 as U+FFFD, at
// most 64 code points.
std::string cleanName(std::string_view s);
// The account's homes as a sites reply lists them; nullopt for a reply of another shape.
std::optional<std::vector<siteView>> parseSites(const Json& reply);
OrderedJson sitesJson(const std::vector<siteView>& sites);

}  // namespace krv
