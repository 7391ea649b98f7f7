#pragma once

#include <string>

namespace rp::cmd {

// The four settings of the command line, written once during start-up before any listener
// runs and only read afterwards.
struct settings {
  std::string port = "80";
  std::string gateway = "gateway:80";
  std::string backend = "127.0.0.1:8080";
  // Empty (static serving off) or "./" (static serving from the working directory).
  std::string root;
};

const settings& current_settings();
void set_settings(settings s);

}  // namespace rp::cmd
