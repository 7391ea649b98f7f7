#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "http/answer_writer.h"

namespace rp::static_files {

// A short plain-text failure: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the text with a line feed. Headers set before stay.
// A client that has gone away is not an error here: the answer simply ends.
asio::awaitable<void> write_error_answer(http::answer_writer& writer, int status,
                                         std::string_view text);

}  // namespace rp::static_files
