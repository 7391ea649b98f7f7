#include "proxy/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>

#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/spare_buffer.h"
#include "base/text.h"
#include "http/ascii.h"
#include "http/chunked.h"
#include "http/errors.h"
#include "proxy/dialer.h"
#include "proxy/gzip_decoder.h"
#include "proxy/open_or_wait.h"
#include "proxy/pool_keys.h"
#include "proxy/proxy_settings.h"
#include "proxy/request_writer.h"
#include "proxy/socks5.h"

namespace rp::proxy {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t read_size = 16 * 1024;
constexpr int max_interim_answers = 5;
constexpr auto continue_wait = std::chrono::seconds(1);
constexpr auto proxy_handshake_limit = std::chrono::seconds(10);

const proxy_settings& settings() {
  // Read once, at the first forward, and fixed for the life of the process.
  static const proxy_settings once = read_proxy_settings();
  return once;
}

std::string read_error_text(std::error_code ec) {
  if (ec == asio::error::eof) return "EOF";
  if (base::is_system_error(ec)) return "read: " + base::errno_text(ec.value());
  return ec.message();
}

// Where one exchange goes: straight to the upstream or through the proxy.
struct route_plan {
  bool via_proxy = false;
  proxy_address proxy;
  host_port target;
  std::string pool_key;
  // A connection with TLS state (to an HTTPS proxy) stays on the loop that opened it.
  bool movable = true;
};

std::variant<route_plan, std::string> plan_route(const std::string& address) {
  if (address.empty()) return std::string("http: no Host in request URL");
  proxy_decision decision = decide(settings(), address);
  if (decision.how == route::refused) return decision.error;
  std::optional<host_port> target = parse_upstream_address(address);
  if (!target) return "dial tcp " + address + ": invalid address";
  route_plan plan;
  plan.target = *target;
  plan.via_proxy = decision.how == route::via_proxy;
  if (plan.via_proxy) plan.proxy = *settings().http_proxy;
  plan.pool_key = pool_key(plan.via_proxy ? plan.proxy.authority() : "", address);
  plan.movable = !(plan.via_proxy && plan.proxy.scheme == proxy_scheme::https);
  return plan;
}

// A plan depends on the address and on settings fixed for the process, and a loop forwards to
// the same one or two upstreams over and over, so each thread keeps the last plans it made.
std::variant<std::shared_ptr<const route_plan>, std::string> planned_route(
    const std::string& address) {
  constexpr std::size_t plans_kept = 4;
  struct kept_plan {
    std::string address;
    std::shared_ptr<const route_plan> plan;
  };
  thread_local std::array<kept_plan, plans_kept> recent;
  thread_local std::size_t next_slot = 0;
  for (const kept_plan& kept : recent) {
    if (kept.plan && kept.address == address) return kept.plan;
  }
  auto made = plan_route(address);
  if (auto* error = std::get_if<std::string>(&made)) return std::move(*error);
  auto plan = std::make_shared<const route_plan>(std::move(std::get<route_plan>(made)));
  recent[next_slot] = {address, plan};
  next_slot = (next_slot + 1) % plans_kept;
  return plan;
}

asio::ssl::context& proxy_tls_context() {
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

// TLS to an HTTPS proxy, verified against the system's roots and the proxy's name.
asio::awaitable<std::variant<std::shared_ptr<upstream_stream>, std::string>> tls_to_proxy(
    tcp::socket socket, const proxy_address& proxy) {
  auto tls =
      std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), proxy_tls_context());
  SSL_set_tlsext_host_name(tls->native_handle(), proxy.host.c_str());
  SSL_set1_host(tls->native_handle(), proxy.host.c_str());
  asio::steady_timer limit(tls->get_executor(), proxy_handshake_limit);
  limit.async_wait([raw = &tls->next_layer()](std::error_code ec) {
    std::error_code ignored;
    if (!ec) raw->close(ignored);
  });
  auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
  limit.cancel();
  if (ec) co_return "proxyconnect tcp: tls handshake: " + ec.message();
  co_return std::make_shared<upstream_stream>(std::move(tls));
}

asio::awaitable<std::optional<std::string>> socks5_connect(upstream_stream& stream,
                                                           const route_plan& plan) {
  const auto& credentials = plan.proxy.credentials;
  socks5_handshake handshake(plan.target.host, plan.target.port,
                             credentials ? credentials->user : "",
                             credentials ? credentials->password : "");
  const std::string prefix = "socks connect tcp " + plan.proxy.authority() + "->" +
                             plan.target.host + ":" + std::to_string(plan.target.port) + ": ";
  socks5_step step = handshake.start();
  std::string in;
  std::array<char, 512> chunk;
  for (;;) {
    if (step.state == socks5_state::failed) co_return prefix + step.error;
    if (!step.send.empty()) {
      if (std::error_code ec = co_await stream.write(step.send).as_awaitable())
        co_return prefix + base::error_text(ec);
    }
    if (step.state == socks5_state::complete) co_return std::nullopt;
    http::io_result got = co_await stream.read_some(chunk);
    if (got.ec) co_return prefix + read_error_text(got.ec);
    in.append(chunk.data(), got.bytes);
    step = handshake.read(in);
    in.erase(0, step.consumed);
  }
}

// Opens a new connection along the route: to the upstream, or to the proxy (and through it,
// for SOCKS5). The plan is its own: the dial may outlive the forward that started it.
asio::awaitable<opened_connection> open_connection(route_plan plan, cancel_scope& scope) {
  const host_port& hop = plan.via_proxy ? host_port{plan.proxy.host, plan.proxy.port} : plan.target;
  auto dialed = co_await dial(hop.host, hop.port, scope);
  if (auto* error = std::get_if<std::string>(&dialed)) co_return *error;
  tcp::socket socket = std::move(std::get<tcp::socket>(dialed));
  if (!plan.via_proxy || plan.proxy.scheme == proxy_scheme::http)
    co_return std::make_shared<upstream_stream>(std::move(socket));
  if (plan.proxy.scheme == proxy_scheme::https)
    co_return co_await tls_to_proxy(std::move(socket), plan.proxy);
  auto stream = std::make_shared<upstream_stream>(std::move(socket));
  std::size_t hook = scope.on_cancel([s = stream.get()] { s->close(); });
  std::optional<std::string> failure = co_await socks5_connect(*stream, plan);
  scope.forget(hook);
  if (failure) co_return *failure;
  co_return stream;
}

// The request body's journey upstream, which may go on after the answer head has arrived.
struct body_sending {
  explicit body_sending(const asio::any_io_executor& ex)
      : finished_signal(ex, asio::steady_timer::time_point::max()),
        gate(ex, asio::steady_timer::time_point::max()) {}

  bool finished = false;
  std::error_code failure;
  // The failure came from reading the client's body, not from writing upstream.
  bool body_unreadable = false;
  asio::steady_timer finished_signal;
  // "Expect: 100-continue": the body waits until the upstream says go on, or a second passed.
  bool waiting_for_continue = false;
  bool skip_body = false;
  asio::steady_timer gate;

  void open_gate(bool skip) {
    skip_body = skip_body || skip;
    waiting_for_continue = false;
    gate.cancel();
  }
  asio::awaitable<void> wait_finished() {
    while (!finished)
      co_await finished_signal.async_wait(use_tuple);
  }
};

asio::awaitable<std::error_code> send_chunked(upstream_stream& stream, http::body_reader& body,
                                              bool& unreadable) {
  for (;;) {
    co_await body.wait_readable();
    base::spare_buffer buffer(read_size);
    http::io_result got = co_await body.read(buffer.span()).as_awaitable();
    if (got.ec == asio::error::eof) co_return co_await stream.write("0\r\n\r\n").as_awaitable();
    unreadable = static_cast<bool>(got.ec);
    if (got.ec) co_return got.ec;
    char size_line[24];
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", got.bytes);
    if (std::error_code ec = co_await stream
                                 .write(std::string_view(size_line, static_cast<std::size_t>(n)),
                                        std::string_view(buffer.data(), got.bytes), "\r\n")
                                 .as_awaitable())
      co_return ec;
  }
}

asio::awaitable<std::error_code> send_counted(upstream_stream& stream, http::body_reader& body,
                                              std::int64_t length, bool& unreadable) {
  while (length > 0) {
    co_await body.wait_readable();
    base::spare_buffer buffer(read_size);
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(length, static_cast<std::int64_t>(buffer.size())));
    http::io_result got = co_await body.read(std::span(buffer.data(), want)).as_awaitable();
    unreadable = static_cast<bool>(got.ec);
    if (got.ec) co_return got.ec;
    if (std::error_code ec =
            co_await stream.write(std::string_view(buffer.data(), got.bytes)).as_awaitable())
      co_return ec;
    length -= static_cast<std::int64_t>(got.bytes);
  }
  co_return std::error_code{};
}

// Owns a share of the connection, so that it can finish on a closed socket whatever happens
// to the exchange.
asio::awaitable<void> send_body(std::shared_ptr<body_sending> sending,
                                std::shared_ptr<upstream_stream> stream, http::body_reader& body,
                                std::int64_t length) {
  if (sending->waiting_for_continue) {
    sending->gate.expires_after(continue_wait);
    co_await sending->gate.async_wait(use_tuple);
  }
  std::error_code ec;
  bool unreadable = false;
  if (!sending->skip_body) {
    if (length < 0) {
      ec = co_await send_chunked(*stream, body, unreadable);
    } else {
      ec = co_await send_counted(*stream, body, length, unreadable);
    }
  }
  sending->failure = ec;
  sending->body_unreadable = unreadable;
  sending->finished = true;
  sending->finished_signal.cancel();
  // The upstream would wait for the rest of a body that will never come, and the exchange for
  // its answer: closing the connection ends both.
  if (unreadable) stream->close();
}

// One exchange on one connection.
class exchange_attempt {
 public:
  exchange_attempt(http_client& client, upstream_request& request, const route_plan& plan,
                   std::shared_ptr<upstream_stream> stream, cancel_scope& scope)
      : client_(client),
        request_(request),
        plan_(plan),
        stream_(std::move(stream)),
        scope_(scope) {}

  struct outcome {
    std::optional<upstream_answer> answer;
    std::string failure;
    bool wrote_nothing = true;
    bool first_byte_failed = false;
  };
  asio::awaitable<outcome> run(bool asks_gzip);

 private:
  // The head goes out at once, unless the socket is full; a body after it, from a task of its
  // own.
  base::maybe_ready<std::error_code> send_request(bool asks_gzip);
  asio::awaitable<std::error_code> send_head_and_body();
  asio::awaitable<std::optional<std::string>> read_final_head(response_head& head);
  upstream_answer make_answer(response_head head, bool asks_gzip);

  http_client& client_;
  upstream_request& request_;
  const route_plan& plan_;
  std::shared_ptr<upstream_stream> stream_;
  cancel_scope& scope_;
  std::shared_ptr<body_sending> sending_;
  // The request head, kept while a write that has to wait is awaited.
  std::string head_;
  std::string in_;
  bool first_byte_failed_ = false;
};

// The answer body read from the connection, decoded from chunks or gzip as needed.
class connection_body final : public exchange_body {
 public:
  connection_body(http_client& client, std::string pool_key, bool movable,
                  std::shared_ptr<upstream_stream> stream, std::string buffered,
                  body_framing framing, std::int64_t length, bool reusable, bool gzip,
                  std::shared_ptr<body_sending> sending, cancel_scope& scope)
      : client_(client),
        pool_key_(std::move(pool_key)),
        movable_(movable),
        stream_(std::move(stream)),
        in_(std::move(buffered)),
        framing_(framing),
        remaining_(length),
        reusable_(reusable),
        sending_(std::move(sending)),
        scope_(scope) {
    if (gzip) gzip_ = std::make_unique<gzip_decoder>();
    hook_ = scope_.on_cancel([s = stream_.get()] { s->close(); });
    if (framing_ == body_framing::none || (framing_ == body_framing::length && remaining_ == 0))
      at_end_ = true;
  }

  ~connection_body() override {
    // Normally closed before; a connection left in an unknown state is never reused.
    if (!closed_) {
      scope_.forget(hook_);
      stream_->close();
    }
  }

  base::maybe_ready<http::io_result> read(std::span<char> into) override;
  const http::header_map& trailers() const override { return decoder_.trailers(); }
  base::maybe_ready<void> close() override;

 private:
  asio::awaitable<void> close_after_sending();
  void give_back();
  asio::awaitable<http::io_result> read_from_stream(std::span<char> into);
  http::io_result settled(http::io_result got);
  asio::awaitable<http::io_result> read_chunked(std::span<char> into);
  // A plain body: the bytes it may take now, those at hand without a read of the socket (buffered
  // bytes, or the end of a counted body), and a read that goes to the socket when none are.
  std::size_t plain_want(std::span<char> into) const;
  std::optional<http::io_result> plain_at_hand(std::span<char> into);
  asio::awaitable<http::io_result> read_plain(std::span<char> into);
  std::error_code end_of_input(std::error_code ec) const;
  asio::awaitable<http::io_result> read_gzip(std::span<char> into);
  asio::awaitable<std::error_code> fill();

  http_client& client_;
  std::string pool_key_;
  bool movable_;
  std::shared_ptr<upstream_stream> stream_;
  std::string in_;
  std::size_t in_begin_ = 0;
  body_framing framing_;
  std::int64_t remaining_;
  bool reusable_;
  bool at_end_ = false;
  bool closed_ = false;
  std::error_code error_;
  http::chunked_decoder decoder_;
  std::unique_ptr<gzip_decoder> gzip_;
  std::vector<char> compressed_;
  std::size_t compressed_begin_ = 0;
  std::size_t compressed_end_ = 0;
  std::shared_ptr<body_sending> sending_;
  cancel_scope& scope_;
  std::size_t hook_ = 0;
};

// The upstream connection after a switch of protocols, handed to the forwarding's relay.
class switched_connection final : public http::raw_connection {
 public:
  switched_connection(std::shared_ptr<upstream_stream> stream, std::string buffered)
      : stream_(std::move(stream)), in_(std::move(buffered)) {}

  asio::awaitable<http::io_result> read_some(std::span<char> into) override {
    if (in_begin_ < in_.size()) {
      std::size_t n = std::min(into.size(), in_.size() - in_begin_);
      std::memcpy(into.data(), in_.data() + in_begin_, n);
      in_begin_ += n;
      co_return http::io_result{n, {}};
    }
    co_return co_await stream_->read_some(into);
  }
  asio::awaitable<http::io_result> write(std::span<const char> data) override {
    std::error_code ec =
        co_await stream_->write(std::string_view(data.data(), data.size())).as_awaitable();
    co_return http::io_result{ec ? 0 : data.size(), ec};
  }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
  void close() override { stream_->close(); }

 private:
  std::shared_ptr<upstream_stream> stream_;
  std::string in_;
  std::size_t in_begin_ = 0;
};

// --- exchange_attempt -----------------------------------------------------------------------

base::maybe_ready<std::error_code> exchange_attempt::send_request(bool asks_gzip) {
  const bool has_body = request_.body != nullptr;
  body_kind kind = !has_body                     ? body_kind::none
                   : request_.content_length < 0 ? body_kind::chunked
                                                 : body_kind::known_length;
  std::string authorization;
  if (plan_.via_proxy && plan_.proxy.scheme != proxy_scheme::socks5 && plan_.proxy.credentials)
    authorization =
        basic_authorization(plan_.proxy.credentials->user, plan_.proxy.credentials->password);
  const bool via_http_proxy = plan_.via_proxy && plan_.proxy.scheme != proxy_scheme::socks5;
  outgoing head_view{
      request_.method,  request_.url, request_.address,        via_http_proxy, request_.host,
      request_.headers, kind,         request_.content_length, asks_gzip,      authorization};
  head_ = write_request_head(head_view);
  if (!has_body) return stream_->write(head_);
  return send_head_and_body();
}

asio::awaitable<std::error_code> exchange_attempt::send_head_and_body() {
  if (std::error_code ec = co_await stream_->write(head_).as_awaitable()) co_return ec;
  auto ex = co_await asio::this_coro::executor;
  sending_ = std::make_shared<body_sending>(ex);
  sending_->waiting_for_continue = request_.proto_major * 10 + request_.proto_minor >= 11 &&
                                   http::has_token(request_.headers.get("Expect"), "100-continue");
  asio::co_spawn(ex, send_body(sending_, stream_, *request_.body, request_.content_length),
                 [](std::exception_ptr) {});
  co_return std::error_code{};
}

asio::awaitable<std::optional<std::string>> exchange_attempt::read_final_head(response_head& head) {
  int interim = 0;
  std::size_t scanned = 0;
  bool got_any = false;
  for (;;) {
    response_parse_result parsed = parse_response_head(in_, head, scanned);
    if (parsed.outcome == response_parse_result::state::error) co_return parsed.error;
    if (parsed.outcome == response_parse_result::state::complete) {
      in_.erase(0, parsed.consumed);
      scanned = 0;
      if (!is_interim(head.status)) co_return std::nullopt;
      if (++interim > max_interim_answers) co_return "too many 1xx informational responses";
      if (head.status == 100 && sending_) sending_->open_gate(false);
      continue;
    }
    scanned = parsed.scanned;
    // Right after the request the answer is rarely there yet, so the first read waits first.
    if (std::error_code ec = co_await stream_->read_into(in_, !got_any)) {
      first_byte_failed_ = !got_any;
      if (scope_.cancelled()) co_return cancel_scope::cancelled_text;
      if (sending_ && sending_->body_unreadable) co_return base::error_text(sending_->failure);
      co_return read_error_text(ec);
    }
    got_any = true;
  }
}

upstream_answer exchange_attempt::make_answer(response_head head, bool asks_gzip) {
  upstream_answer answer;
  if (head.status == 101 && !head.headers.get("Upgrade").empty() &&
      http::has_token(head.headers.get("Connection"), "upgrade")) {
    answer.switched = std::make_unique<switched_connection>(std::move(stream_), std::move(in_));
    answer.head = std::move(head);
    return answer;
  }
  if (sending_ && !sending_->finished) sending_->open_gate(true);
  body_framing framing = response_framing(head, request_.method);
  bool gzip = asks_gzip && framing != body_framing::none &&
              http::iequals(head.headers.get("Content-Encoding"), "gzip");
  // The body is read by the framing on the wire; the decoded answer has no known length.
  const std::int64_t wire_length = head.content_length;
  if (gzip) {
    head.headers.remove("Content-Encoding");
    head.headers.remove("Content-Length");
    head.content_length = -1;
  }
  bool reusable = !head.close && framing != body_framing::until_close;
  answer.body = std::make_unique<connection_body>(client_, plan_.pool_key, plan_.movable,
                                                  std::move(stream_), std::move(in_), framing,
                                                  wire_length, reusable, gzip, sending_, scope_);
  answer.head = std::move(head);
  return answer;
}

asio::awaitable<exchange_attempt::outcome> exchange_attempt::run(bool asks_gzip) {
  outcome result;
  std::size_t hook = scope_.on_cancel([s = stream_.get()] { s->close(); });
  base::maybe_ready<std::error_code> sent = send_request(asks_gzip);
  std::error_code write_error;
  if (sent.ready()) {
    write_error = sent.value();
  } else {
    write_error = co_await sent.rest();
  }
  head_ = std::string();
  result.wrote_nothing = static_cast<bool>(write_error);
  response_head head;
  std::optional<std::string> failure;
  if (write_error) {
    failure = scope_.cancelled() ? cancel_scope::cancelled_text : base::error_text(write_error);
  } else {
    failure = co_await read_final_head(head);
  }
  scope_.forget(hook);
  if (failure) {
    stream_->close();
    if (sending_) co_await sending_->wait_finished();
    result.failure = *failure;
    result.first_byte_failed = first_byte_failed_;
    co_return result;
  }
  result.answer = make_answer(std::move(head), asks_gzip);
  co_return result;
}

// --- connection_body -------------------------------------------------------------------------

asio::awaitable<std::error_code> connection_body::fill() {
  in_.erase(0, in_begin_);
  in_begin_ = 0;
  co_return co_await stream_->read_into(in_, false);
}

// The end of the connection is the end of the body only for a body delimited by it.
std::error_code connection_body::end_of_input(std::error_code ec) const {
  if (ec == asio::error::eof && framing_ != body_framing::until_close)
    return http::error::unexpected_end_of_body;
  return ec;
}

asio::awaitable<http::io_result> connection_body::read_chunked(std::span<char> into) {
  for (;;) {
    std::string_view have(in_.data() + in_begin_, in_.size() - in_begin_);
    http::chunked_decoder::step step = decoder_.feed(have, into.size());
    in_begin_ += step.consumed;
    if (step.failed) co_return http::io_result{0, std::make_error_code(std::errc::bad_message)};
    if (!step.data.empty()) {
      std::memcpy(into.data(), step.data.data(), step.data.size());
      co_return http::io_result{step.data.size(), {}};
    }
    if (step.done) co_return http::io_result{0, asio::error::eof};
    if (step.consumed > 0) continue;
    if (std::error_code ec = co_await fill()) co_return http::io_result{0, end_of_input(ec)};
  }
}

std::size_t connection_body::plain_want(std::span<char> into) const {
  if (framing_ != body_framing::length) return into.size();
  return static_cast<std::size_t>(std::min<std::int64_t>(remaining_, into.size()));
}

std::optional<http::io_result> connection_body::plain_at_hand(std::span<char> into) {
  if (framing_ == body_framing::length && remaining_ == 0)
    return http::io_result{0, asio::error::eof};
  if (in_begin_ == in_.size()) return std::nullopt;
  const std::size_t n = std::min(plain_want(into), in_.size() - in_begin_);
  std::memcpy(into.data(), in_.data() + in_begin_, n);
  in_begin_ += n;
  remaining_ -= static_cast<std::int64_t>(n);
  return http::io_result{n, {}};
}

asio::awaitable<http::io_result> connection_body::read_plain(std::span<char> into) {
  if (auto ready = plain_at_hand(into)) co_return *ready;
  // Nothing buffered: straight into the caller's memory.
  http::io_result got = co_await stream_->read_some(into.first(plain_want(into)));
  got.ec = end_of_input(got.ec);
  if (!got.ec) remaining_ -= static_cast<std::int64_t>(got.bytes);
  co_return got;
}

asio::awaitable<http::io_result> connection_body::read_gzip(std::span<char> into) {
  if (compressed_.empty()) compressed_.resize(read_size);
  for (;;) {
    if (compressed_begin_ < compressed_end_) {
      gzip_decoder::step step =
          gzip_->decode(std::string_view(compressed_.data() + compressed_begin_,
                                         compressed_end_ - compressed_begin_),
                        into);
      compressed_begin_ += step.consumed;
      if (!step.error.empty())
        co_return http::io_result{0, std::make_error_code(std::errc::illegal_byte_sequence)};
      if (step.produced > 0) co_return http::io_result{step.produced, {}};
    }
    http::io_result raw;
    if (framing_ == body_framing::chunked) {
      raw = co_await read_chunked(compressed_);
    } else {
      raw = co_await read_plain(compressed_);
    }
    if (raw.ec == asio::error::eof && !gzip_->at_member_end())
      co_return http::io_result{0, http::error::unexpected_end_of_body};
    if (raw.ec) co_return raw;
    compressed_begin_ = 0;
    compressed_end_ = raw.bytes;
  }
}

// Bytes read with the head, or the end of a counted body, are at hand: most small answers.
base::maybe_ready<http::io_result> connection_body::read(std::span<char> into) {
  if (at_end_) return http::io_result{0, asio::error::eof};
  if (error_) return http::io_result{0, error_};
  if (into.empty()) return http::io_result{};
  if (!gzip_ && framing_ != body_framing::chunked) {
    if (auto ready = plain_at_hand(into)) return settled(*ready);
  }
  return read_from_stream(into);
}

asio::awaitable<http::io_result> connection_body::read_from_stream(std::span<char> into) {
  http::io_result got;
  if (gzip_) {
    got = co_await read_gzip(into);
  } else if (framing_ == body_framing::chunked) {
    got = co_await read_chunked(into);
  } else {
    got = co_await read_plain(into);
  }
  co_return settled(got);
}

// Keeps the end or the failure, so that every later read reports it.
http::io_result connection_body::settled(http::io_result got) {
  if (got.ec == asio::error::eof) {
    at_end_ = true;
  } else if (got.ec) {
    error_ = scope_.cancelled() ? std::make_error_code(std::errc::operation_canceled) : got.ec;
    got.ec = error_;
  }
  return got;
}

// Without a body still going upstream, the connection goes back to the pool at once.
base::maybe_ready<void> connection_body::close() {
  if (closed_) return {};
  closed_ = true;
  scope_.forget(hook_);
  bool finished_sending =
      !sending_ || (sending_->finished && !sending_->failure && !sending_->skip_body);
  bool clean_end = at_end_ && in_begin_ == in_.size();
  if (!(reusable_ && clean_end && finished_sending && stream_->is_open())) stream_->close();
  if (sending_) return close_after_sending();
  give_back();
  return {};
}

asio::awaitable<void> connection_body::close_after_sending() {
  co_await sending_->wait_finished();
  give_back();
}

// The connection is registered with its own loop, so it goes to that loop's shard.
void connection_body::give_back() {
  if (!stream_->is_open()) return;
  auto ex = stream_->socket().get_executor();
  client_.pool().shard_of(ex).put(pool_key_, std::move(stream_), movable_);
}

bool idempotent(const upstream_request& request) {
  const std::string& m = request.method;
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" ||
         request.headers.has("Idempotency-Key") || request.headers.has("X-Idempotency-Key");
}

bool may_repeat(const upstream_request& request, const exchange_attempt::outcome& outcome) {
  if (request.body) return false;
  if (outcome.wrote_nothing) return true;
  return idempotent(request) && outcome.first_byte_failed;
}

// A forward that could not be repeated should its pooled connection turn out closed.
bool unrepeatable(const upstream_request& request) {
  return request.body || !idempotent(request);
}

// For a loop that has no idle connection of its own: one another loop gives up, else a new one
// or one that another forward returns meanwhile, whichever comes first.
asio::awaitable<std::variant<obtained_connection, std::string>> obtain_elsewhere(
    connection_pool& pool, pool_shard& shard, const route_plan& plan, bool confirm_open,
    cancel_scope& scope) {
  if (plan.movable) {
    auto moved = co_await pool.take_elsewhere(shard, plan.pool_key, confirm_open);
    if (moved) co_return obtained_connection{std::move(moved), true};
  }
  // Named, not a temporary of the awaited call: g++ 12 destroys such a temporary twice.
  connection_opener open = [plan](cancel_scope& dial_scope) {
    return open_connection(plan, dial_scope);
  };
  co_return co_await open_or_wait(shard, plan.pool_key, plan.movable, std::move(open), scope);
}

}  // namespace

asio::awaitable<std::variant<upstream_answer, std::string>> http_client::exchange(
    upstream_request& request, cancel_scope& scope) {
  auto planned = planned_route(request.address);
  if (auto* error = std::get_if<std::string>(&planned)) co_return *error;
  const route_plan& plan = *std::get<std::shared_ptr<const route_plan>>(planned);
  const bool asks_gzip = wants_transparent_gzip(request.method, request.headers);
  const bool confirm_open = unrepeatable(request);
  for (;;) {
    if (scope.cancelled()) co_return std::string(cancel_scope::cancelled_text);
    // An idle connection of this loop is the common case, taken without a frame of its own.
    pool_shard& shard = pool_.shard_of(co_await asio::this_coro::executor);
    std::variant<obtained_connection, std::string> obtained;
    if (auto idle = shard.take(plan.pool_key, confirm_open)) {
      obtained = obtained_connection{std::move(idle), true};
    } else {
      obtained = co_await obtain_elsewhere(pool_, shard, plan, confirm_open, scope);
    }
    if (auto* error = std::get_if<std::string>(&obtained)) co_return *error;
    auto& [stream, reused] = std::get<obtained_connection>(obtained);
    exchange_attempt attempt(*this, request, plan, std::move(stream), scope);
    exchange_attempt::outcome outcome = co_await attempt.run(asks_gzip);
    if (outcome.answer) co_return std::move(*outcome.answer);
    if (!reused || scope.cancelled() || !may_repeat(request, outcome)) co_return outcome.failure;
  }
}

http_client& default_client() {
  static http_client client;
  return client;
}

}  // namespace rp::proxy
