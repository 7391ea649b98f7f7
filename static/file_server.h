#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "http/answer_writer.h"
#include "http/request.h"

namespace rp::static_files {

// Answers a request for `path` (the request's path without its leading "/") from the served
// directory `root` ("./" for the working directory): a file, a directory's index file or
// listing, a redirect to the path's canonical form, or a short error. Both views must stay valid
// until the answer is done. Nothing is raised: every failure becomes an answer.
asio::awaitable<void> serve_static_file(http::answer_writer& writer, const http::request& request,
                                        std::string_view path, std::string_view root);

}  // namespace rp::static_files
