#pragma once

namespace rp::base {

// Switches on no-delay and TCP keep-alive probes with the given period (first probe after that
// much idleness, then one per period) on a connected TCP socket. Failures are ignored: the
// connection works without them.
void tune_tcp_connection(int fd, int keep_alive_seconds);

}  // namespace rp::base
