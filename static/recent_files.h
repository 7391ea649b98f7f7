#pragma once

#include <string>

#include <asio/any_io_executor.hpp>

#include "static/opening.h"

namespace rp::static_files {

// Opens `name` as `open_for_serving` does, but shares a regular file that this thread opened
// while `loop` runs its current round of work: requests answered together send from one open
// file, and the next round opens it afresh, so a change on disk reaches every later request.
opened_file open_recent(const std::string& name, const asio::any_io_executor& loop);

}  // namespace rp::static_files
