#pragma once
// How a sign-out ends, wherever it was asked for (the site's /logout, the console's
// /admin/logout).
#include <string_view>

#include "http/router.h"

namespace zb::accounts {

// Ends the request's session: the signed-in account's login token is emptied (so no copy of the
// cookies signs in again) and the session cookies expire. Then, when to_provider holds, single
// sign-on is in use and the provider names a sign-out address (oauth2.logout_url), the answer is
// template "logout_provider.html", which goes on to the provider's sign-out by a navigation of
// its own: a redirect answering the sign-out form would be stopped by the pages' form-action
// policy, leaving the provider's session behind, so that the next "Sign in" at the browser would
// be let through without being asked. Otherwise 302 Found to local_target.
void end_session(http::Request& r, http::Response& w, bool to_provider, std::string_view local_target);

}  // namespace zb::accounts
