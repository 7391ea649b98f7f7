#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace rp::proxy {

// Streaming gzip decoding (RFC 1952) with zlib; members that follow one another are decoded in
// turn. Pure: bytes in, bytes out.
class gzip_decoder {
 public:
  gzip_decoder();
  ~gzip_decoder();
  gzip_decoder(const gzip_decoder&) = delete;
  gzip_decoder& operator=(const gzip_decoder&) = delete;

  struct step {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
    bool finished = false;     // a member ended and no input is left in this call
    std::string error;         // set when the data is not valid gzip
  };
  step decode(std::string_view input, std::span<char> output);
  // True between members: the data seen so far ends exactly at the end of a member.
  bool at_member_end() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace rp::proxy
