/*
 * Turns a textual listen address into a listening acceptor and prepares the sockets accepted from
 * it. listen_tcp takes the port out of the address, resolves it, then opens, binds and listens,
 * handing back either the acceptor or a failure text. The accept loop uses the other functions to
 * tune sockets, print peers and decide whether a failed accept is worth retrying.
 */
#include "server/socket_setup.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>

#include "base/tcp_tuning.h"
#include "base/text.h"

namespace rp::server {
namespace {

using asio::ip::tcp;

constexpr int keep_alive_seconds = 15;

// An empty port gives 0, which lets the system choose one. Text that is not wholly a number, such
// as "http" or "80x", is looked up as a service name.
std::variant<unsigned short, std::string> resolve_port(std::string_view port) {
  if (port.empty()) return static_cast<unsigned short>(0);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return "address " + std::string(port) + ": invalid port";
    return static_cast<unsigned short>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  std::string name(port);
  // The lookup can return 0 without a match, so `found` is checked too; s_port is in network byte
  // order.
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) == 0 && found)
    return ntohs(static_cast<unsigned short>(found->s_port));
  return "lookup tcp/" + name + ": unknown port";
}

std::string system_reason(std::string_view call, const std::error_code& ec) {
  return std::string(call) + ": " + base::errno_text(ec.value());
}

// Binds to the IPv6 wildcard with IPv4 mapped in, or to the IPv4 wildcard on systems
// without IPv6.
std::error_code open_and_bind(tcp::acceptor& acceptor, unsigned short port, std::string& call) {
  std::error_code ec;
  call = "socket";
  acceptor.open(tcp::v6(), ec);
  tcp::endpoint endpoint(tcp::v6(), port);
  if (ec) {
    acceptor.open(tcp::v4(), ec);
    endpoint = tcp::endpoint(tcp::v4(), port);
    if (ec) return ec;
  } else {
    // Must precede bind, which fixes whether the socket also takes IPv4.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  // A refused option does not stop the setup, since bind overwrites `ec`.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  call = "bind";
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  call = "listen";
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  // IPv4 peers of a dual-stack socket arrive as mapped IPv6 addresses; unwrapping them gives
  // dotted form without brackets.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string text;
  if (address.is_v6()) text += '[';
  text += address.to_string();
  if (address.is_v6()) text += ']';
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

std::variant<tcp::acceptor, std::string> listen_tcp(const asio::any_io_executor& ex,
                                                    std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return prefix + "missing port in address";
  std::string_view port = address.substr(colon + 1);
  // ":80:90" leaves "80:90" as the port and is refused here.
  if (port.find(':') != std::string_view::npos) return prefix + "too many colons in address";
  auto resolved = resolve_port(port);
  if (auto* error = std::get_if<std::string>(&resolved)) return prefix + *error;
  tcp::acceptor acceptor(ex);
  // Names the step last begun, so the error text can say which one failed.
  std::string call;
  if (std::error_code ec = open_and_bind(acceptor, std::get<unsigned short>(resolved), call))
    return prefix + system_reason(call, ec);
  return acceptor;
}

void configure_accepted(tcp::socket& socket) {
  base::tune_tcp_connection(socket.native_handle(), keep_alive_seconds);
}

bool is_temporary_accept_error(std::error_code ec) {
  // The errno values below mean something only in the system category.
  if (!base::is_system_error(ec)) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace rp::server
