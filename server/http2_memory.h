#pragma once

#include <nghttp2/nghttp2.h>

namespace rp::server {

// Makes a server session as nghttp2_session_server_new2 does, with one saving in its memory: the
// library gives every session a frame buffer of 16 KiB that it keeps for the session's life, yet
// the usual frames (SETTINGS, HEADERS, WINDOW_UPDATE, RST_STREAM; DATA payloads go straight into
// the session's own output) fill only its first page. The whole pages of that buffer past its
// first are given back to the system as soon as the session is made, so an idle connection does
// not hold them; a large frame that reaches them gets fresh zeroed pages.
int new_http2_server_session(nghttp2_session** session, const nghttp2_session_callbacks* callbacks,
                             void* user_data, const nghttp2_option* options);

}  // namespace rp::server
