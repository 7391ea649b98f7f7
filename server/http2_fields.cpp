#include "server/http2_fields.h"

#include <algorithm>
#include <array>
#include <vector>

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

// One field as it goes out: a name and its lines, or a name and one added value.
struct named_field {
  std::string_view name;
  const http::header_values* values = nullptr;
  std::string_view value;
};

}  // namespace

std::span<const nghttp2_nv> to_name_value_pairs(std::string_view status,
                                                const http::header_map& fields,
                                                const added_fields& added) {
  // The library copies the pairs before the caller goes on, so one buffer per thread serves.
  thread_local std::vector<named_field> order;
  thread_local std::vector<nghttp2_nv> pairs;
  const std::array<named_field, 3> extra = {
      named_field{"Content-Length", nullptr, added.content_length},
      named_field{"Content-Type", nullptr, added.content_type},
      named_field{"Date", nullptr, added.date}};
  order.clear();
  for (const named_field& e : extra) {
    if (!e.value.empty()) order.push_back(e);
  }
  const std::size_t added_count = order.size();
  for (const http::header_map::field& f : fields.fields()) {
    const auto replaced = [&](const named_field& e) { return http::iequals(f.name, e.name); };
    if (is_connection_specific(f.name) ||
        std::any_of(order.begin(), order.begin() + added_count, replaced))
      continue;
    order.push_back({f.name, &f.values, {}});
  }
  // Names are unique, so the order is the one a stable sort would give.
  std::sort(order.begin(), order.end(), [](const named_field& a, const named_field& b) {
    return http::name_before(a.name, b.name);
  });

  pairs.clear();
  if (!status.empty()) pairs.push_back(pair(":status", status));
  for (const named_field& f : order) {
    if (!f.values) {
      pairs.push_back(pair(f.name, f.value));
      continue;
    }
    for (const std::string& value : *f.values)
      pairs.push_back(pair(f.name, value));
  }
  return pairs;
}

}  // namespace rp::server
