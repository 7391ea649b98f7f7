/*
 * Sends a plain-text error through the answer writer: the headers go in before write_header, and
 * the result of the body's write is dropped.
 */
#include "static/error_answer.h"

#include <string>

namespace rp::static_files {

asio::awaitable<void> write_error_answer(http::answer_writer& writer, int status,
                                         std::string_view text) {
  writer.header().set("Content-Type", "text/plain; charset=utf-8");
  writer.header().set("X-Content-Type-Options", "nosniff");
  writer.write_header(status);
  std::string body(text);
  body += '\n';
  co_await writer.write(body).as_awaitable();
}

}  // namespace rp::static_files
