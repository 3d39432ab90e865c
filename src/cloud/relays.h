// The three relays of the local interface to the cloud (the account's homes, this computer's
// subscription, view tickets for the account's other cameras), and the one change the host makes
// to a relayed document: it removes itself from the homes.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"

namespace krv {

class accountMgr;

// The document is no JSON text at all (the relay reports the cloud as unavailable).
inline const ErrorId errNotJSON{"облако вернуло не JSON", "NOT_JSON"};

// The homes document with every host marked `is_self` true removed from each site's `hosts`.
// Numbers keep their source text; everything else is re-encoded as compact JSON. JSON null
// passes as null. Errors: errNotJSON for text that does not parse, errBadResponse for a value
// of another kind than an object (or nesting past 512 levels).
Result<std::string> dropSelfHosts(std::string_view body);

HttpHandler cloudSitesHandler(accountMgr* a);
HttpHandler cloudSubscriptionHandler(accountMgr* a);
HttpHandler viewTicketHandler(accountMgr* a);

}  // namespace krv
