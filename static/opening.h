#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/shared_fd.h"

namespace rp::static_files {

// Why a name could not be served, by the answer it gets: 404, 403 or 500.
enum class open_failure { none, missing, denied, other };

struct opened_file {
  // Shared by the answers that send from it; no reader may rely on its file offset.
  base::shared_fd fd;
  // The whole content of a small regular file, when it was read at opening.
  std::shared_ptr<const std::string> content;
  struct stat facts {};  // of the file itself, symbolic links followed
  open_failure failure = open_failure::none;
};

// Opens `name` (relative to the working directory, or absolute) for reading and reads its facts.
// A name that runs through a file counts as missing. The private-key file is never handed out:
// whatever name reaches it (dot elements, links of either kind), it counts as missing.
opened_file open_for_serving(const std::string& name);

// The class of a failed open, from its errno value; other errors walk the name's prefixes to
// tell a name that runs through a file (missing) from a real failure.
open_failure classify_open_error(int error_number, const std::string& name);

}  // namespace rp::static_files
