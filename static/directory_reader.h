#pragma once

#include <string>
#include <vector>

#include "static/listing.h"

namespace rp::static_files {

struct directory_read {
  std::vector<directory_entry> entries;  // "." and ".." left out, in the order read
  std::string error;                     // the failure's text; empty when all went well
};

// Reads every entry of the open directory `fd`, each with its facts read without following
// symbolic links. An entry that vanishes before its facts are read is left out. `fd` stays
// open and owned by the caller; `directory_name` names it in error texts.
directory_read read_directory(int fd, const std::string& directory_name);

}  // namespace rp::static_files
