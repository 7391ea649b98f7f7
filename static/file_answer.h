#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "http/answer_writer.h"
#include "http/request.h"

namespace rp::static_files {

// What the answer needs to know of an open regular file, read when it was opened.
struct file_facts {
  std::int64_t size = 0;  // the body is cut here even if the file grows meanwhile
  std::chrono::system_clock::time_point modified;
  std::string base_name;                 // picks the media type by its extension
  const std::string* content = nullptr;  // the whole file, when it is in memory
};

// Answers with the file's content: Last-Modified, the conditional headers (304, 412), the media
// type, byte ranges (206, multipart, 416), then the bytes unless the method is HEAD. Every
// failure becomes an answer; a client that goes away ends the body early.
// The facts are the answer's own, so that a caller can hand its awaitable on without keeping them.
asio::awaitable<void> serve_file_content(http::answer_writer& writer, const http::request& request,
                                         int fd, file_facts facts);

}  // namespace rp::static_files
