#include "server/http2_fields.h"

#include <array>

#include "http/ascii.h"

namespace rp::server {
namespace {

constexpr std::array<std::string_view, 5> connection_specific = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"};

bool is_connection_specific(std::string_view name) {
  for (std::string_view c : connection_specific) {
    if (http::iequals(name, c)) return true;
  }
  return false;
}

nghttp2_nv pair(std::string_view name, std::string_view value) {
  // The library only reads these; its C interface has no const.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::vector<nghttp2_nv> to_name_value_pairs(std::string_view status,
                                            const http::header_map& fields) {
  std::vector<nghttp2_nv> pairs;
  if (!status.empty()) pairs.push_back(pair(":status", status));
  for (const http::header_map::field* f : fields.sorted()) {
    if (is_connection_specific(f->name)) continue;
    for (const std::string& value : f->values)
      pairs.push_back(pair(f->name, value));
  }
  return pairs;
}

}  // namespace rp::server
