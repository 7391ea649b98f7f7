#pragma once

#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "server/handler.h"

namespace rp::server {

// What the listeners need besides their address: the handler of every request, and the
// executors that accepted connections are spread over in turn, one per I/O thread. Each
// executor is run by one thread only, so a connection's work needs no lock.
struct serving {
  request_handler handler;
  std::vector<asio::any_io_executor> executors;
};

// Serves plain HTTP/1.x on `address` (":" and a port) until listening or accepting fails;
// returns the failure's text.
asio::awaitable<std::string> run_plain(std::string address, serving how);

// Serves HTTPS on `address` with the certificate chain and key read once from the two files,
// offering the application protocols in `alpn` by ALPN in that order of preference. Returns
// the failure's text when listening, loading the key pair or accepting fails.
asio::awaitable<std::string> run_tls(std::string address, std::string cert_file,
                                     std::string key_file, std::vector<std::string> alpn,
                                     serving how);

}  // namespace rp::server
