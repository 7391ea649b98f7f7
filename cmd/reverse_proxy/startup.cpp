#include "cmd/reverse_proxy/startup.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "base/idle_poller.h"
#include "base/log.h"
#include "base/options.h"
#include "cmd/reverse_proxy/crt/index.h"
#include "cmd/reverse_proxy/routes.h"
#include "cmd/reverse_proxy/settings.h"
#include "proxy/http_client.h"
#include "proxy/pool_sizes.h"
#include "router/access_log.h"
#include "router/mode.h"
#include "router/recovery.h"
#include "router/router.h"
#include "server/listener.h"
#include "static/key_file_watch.h"

namespace rp::cmd {
namespace {

// Every connection holds a descriptor; the soft limit is often far below what the machine
// allows, so the accept retry would be reached long before the machine is really out.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

constexpr int key_bits = 2048;
constexpr const char* tls_address = ":443";
constexpr int status_option_error = 2;
constexpr int status_certificate_failure = 1;

// The mode comes from the environment before the command line is looked at.
bool init_mode() {
  const char* value = std::getenv(router::mode_variable);
  auto m = router::parse_mode(value ? value : "");
  if (!m) {
    base::write_all(STDERR_FILENO, "fatal: " + router::mode_error(value) + "\n");
    return false;
  }
  router::set_mode(*m);
  return true;
}

// Idle upstream connections kept per upstream, raised from the environment when asked to.
bool init_upstream_pool() {
  const char* value = std::getenv(proxy::idle_per_host_variable);
  if (!value) return true;
  auto per_host = proxy::parse_idle_per_host(value);
  if (!per_host) {
    base::write_all(STDERR_FILENO, "fatal: " + proxy::idle_per_host_error(value) + "\n");
    return false;
  }
  proxy::default_client().pool().resize(proxy::pool_sizes::with_idle_per_host(*per_host));
  return true;
}

// Parses the command line into the settings; a status when the process is to end here.
std::optional<int> parse_settings(int argc, char** argv, settings& out) {
  base::option_set options;
  options.define("port", out.port, "server port");
  options.define("gateway", out.gateway, "quillbrook address, default " + out.gateway);
  options.define("backend", out.backend, "backend server address");
  options.define("root", out.root, "static root");
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto result = options.parse(args);
  std::string program = argc > 0 ? argv[0] : "reverse_proxy";
  if (result.kind == base::option_set::outcome::help) {
    base::write_all(STDERR_FILENO, options.usage(program));
    return 0;
  }
  if (result.kind == base::option_set::outcome::error) {
    base::write_all(STDERR_FILENO, result.message + "\n" + options.usage(program));
    return status_option_error;
  }
  out.port = options.value("port");
  out.gateway = options.value("gateway");
  out.backend = options.value("backend");
  out.root = options.value("root").empty() ? "" : "./";
  return std::nullopt;
}

// Threads for the I/O loop: one per processor this process may run on.
unsigned io_thread_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::unique_ptr<router::router> build_router() {
  static const router::access_log_layer access_log(router::colours_wanted());
  static const router::recovery_layer recovery;
  auto r = std::make_unique<router::router>();
  r->use([](router::context& ctx) { return access_log.serve(ctx); });
  r->use([](router::context& ctx) { return recovery.serve(ctx); });
  routes(*r);
  return r;
}

asio::awaitable<void> plain_listener(server::serving how) {
  const std::string address = ":" + current_settings().port;
  router::debug_print("Listening and serving HTTP on " + address);
  router::debug_print_error(co_await server::run_plain(address, std::move(how)));
}

asio::awaitable<void> tls_listener(server::serving how) {
  router::debug_print(std::string("Listening and serving HTTPS on ") + tls_address);
  std::vector<std::string> protocols{"h2", "http/1.1"};
  router::debug_print_error(co_await server::run_tls(tls_address, "cert.pem", "key.pem",
                                                     std::move(protocols), std::move(how)));
}

// A loop makes the descriptors it waits with (epoll, its wake-up event, its timer, the idle
// poller's epoll) for its first socket; made at start-up, while descriptors are plentiful, they
// cannot fail for a loop whose first connection comes in a flood that has used up the
// process's descriptors.
void make_waiting_descriptors(asio::io_context& loop) {
  asio::ip::tcp::socket first(loop);
  base::idle_poller::prepare(loop);
}

// Runs one I/O loop on the calling thread; lines for standard output are written once the
// loop has finished its current round of work.
void run_io_loop(asio::io_context& io) {
  base::set_stdout_flush_scheduler([&io] { asio::post(io, base::flush_stdout); });
  io.run();
}

}  // namespace

int run(int argc, char** argv) {
  if (!init_mode()) return status_option_error;
  if (!init_upstream_pool()) return status_option_error;
  settings s;
  if (auto status = parse_settings(argc, argv, s)) return *status;
  set_settings(s);

  if (auto error = crt::GetRasKey(key_bits, {"localhost", "127.0.0.1"})) {
    base::log_line("Init" + std::string("create cert&key") + *error);
    return status_certificate_failure;
  }

  if (!s.root.empty()) static_files::watch_key_file();

  // A client that goes away during sendfile(2) must fail that call, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  std::unique_ptr<router::router> r = build_router();
  server::request_handler handler = [&r](http::request& req, http::answer_writer& w) {
    return r->serve(req, w);
  };

  // One I/O loop per processor, each run by one thread; a connection stays on the loop that
  // accepted it, so its work needs no lock.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  server::serving how{handler, {}};
  for (unsigned i = 0; i < io_thread_count(); ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    make_waiting_descriptors(*loops.back());
    how.executors.push_back(loops.back()->get_executor());
  }
  asio::io_context& main_loop = *loops.front();
  auto keep_running = asio::make_work_guard(main_loop);
  asio::co_spawn(main_loop, plain_listener(how), [](std::exception_ptr) {});
  // The process lives as long as the TLS listener: when it returns, for whatever reason, the
  // process ends at once, taking every connection with it.
  asio::co_spawn(main_loop, tls_listener(how), [](std::exception_ptr) {
    base::flush_stdout();
    std::_Exit(0);
  });

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([loop = loops[i].get()] {
      auto work = asio::make_work_guard(*loop);
      run_io_loop(*loop);
    });
  }
  run_io_loop(main_loop);
  std::_Exit(0);
}

}  // namespace rp::cmd
