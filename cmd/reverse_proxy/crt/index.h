#pragma once

#include <optional>
#include <string>
#include <vector>

namespace crt {

// Makes a fresh RSA key of `length` bits and a self-signed certificate for `hosts`, and writes
// them to cert.pem and key.pem in the working directory, truncating any files there. Returns
// the error's text when key generation or certificate creation fails; failures to open or
// write the files are not reported.
std::optional<std::string> GetRasKey(int length, const std::vector<std::string>& hosts);

}  // namespace crt
