#pragma once

namespace rp::cmd {

// The whole life of the program: settings, certificate, router, listeners. Returns the exit
// status; the process normally ends inside, when the TLS listener stops.
int run(int argc, char** argv);

}  // namespace rp::cmd
