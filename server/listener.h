#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/handler.h"

namespace rp::server {

// Serves plain HTTP/1.x on `address` (":" and a port) until listening or accepting fails;
// returns the failure's text.
asio::awaitable<std::string> run_plain(std::string address, request_handler handler);

// Serves HTTPS on `address` with the certificate chain and key read once from the two files,
// offering the application protocols in `alpn` by ALPN in that order of preference. Returns
// the failure's text when listening, loading the key pair or accepting fails.
asio::awaitable<std::string> run_tls(std::string address, std::string cert_file,
                                     std::string key_file, std::vector<std::string> alpn,
                                     request_handler handler);

}  // namespace rp::server
