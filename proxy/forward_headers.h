#pragma once

#include <string>
#include <string_view>

#include "http/header_map.h"

namespace rp::proxy {

// Removes every header that a "Connection" line names (elements split at commas, trimmed of
// blanks, tabs, CR and LF; empty elements ignored).
void remove_connection_named(http::header_map& headers);

// Removes the hop-by-hop headers. On the way up (`keep_te_trailers`), a header whose first
// line is empty stays, and "Te: trailers" stays; on the way down all of them go.
void remove_hop_by_hop(http::header_map& headers, bool keep_te_trailers);

// The lower-case "Upgrade" value when a "Connection" line holds the token "Upgrade", else
// empty.
std::string upgrade_type(const http::header_map& headers);

// Appends the peer's host to "X-Forwarded-For" (earlier lines joined with ", "); an IPv6 host
// goes without brackets. Untouched when the address does not split into host and port.
void add_forwarded_for(http::header_map& headers, std::string_view remote_addr);

}  // namespace rp::proxy
