#pragma once

#include <exception>
#include <string>

namespace rp::server {

// Logs what escaped a connection's task, naming the client; a request never ends the process.
void report_escape(std::exception_ptr escaped, const std::string& peer);

}  // namespace rp::server
