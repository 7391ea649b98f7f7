#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "http/answer_writer.h"

namespace rp::http {

// Writes `count` bytes of an open file from `offset` through the writer's `write`, one fixed-size
// buffer at a time, for connections that cannot send from the file directly. Stops at the first
// read or write failure, or where the file ends early.
asio::awaitable<io_result> copy_file_through(answer_writer& writer, int fd, std::int64_t offset,
                                             std::int64_t count);

}  // namespace rp::http
