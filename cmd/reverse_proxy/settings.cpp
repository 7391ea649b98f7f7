/*
 * Keeps the process's one settings object; no lock guards it, so set it before other threads read.
 */
#include "cmd/reverse_proxy/settings.h"

namespace rp::cmd {
namespace {

settings current;

}  // namespace

const settings& current_settings() {
  return current;
}
void set_settings(settings s) {
  current = std::move(s);
}

}  // namespace rp::cmd
