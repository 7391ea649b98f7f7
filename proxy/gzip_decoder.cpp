/*
 * Runs the caller's buffers through one zlib stream whose state carries over between decode()
 * calls; input not reported as consumed has to be offered again.
 */
#include "proxy/gzip_decoder.h"

#include <zlib.h>

namespace rp::proxy {

struct gzip_decoder::state {
  z_stream stream{};
  bool member_ended = false;
};

gzip_decoder::gzip_decoder() : state_(std::make_unique<state>()) {
  // 16 + window bits: expect a gzip header and trailer around the deflate data.
  inflateInit2(&state_->stream, 16 + MAX_WBITS);
}

gzip_decoder::~gzip_decoder() {
  inflateEnd(&state_->stream);
}

gzip_decoder::step gzip_decoder::decode(std::string_view input, std::span<char> output) {
  step result;
  z_stream& z = state_->stream;
  // The reset waits for more input, so at_member_end() stays true when the data simply ends here.
  if (state_->member_ended && !input.empty()) {
    inflateReset(&z);
    state_->member_ended = false;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(output.data());
  z.avail_out = static_cast<uInt>(output.size());
  int rc = inflate(&z, Z_NO_FLUSH);
  result.consumed = input.size() - z.avail_in;
  result.produced = output.size() - z.avail_out;
  // Z_BUF_ERROR below only means that no progress was possible, for instance without input, so it
  // is not reported as an error.
  if (rc == Z_STREAM_END) {
    state_->member_ended = true;
    result.finished = z.avail_in == 0;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    result.error = z.msg ? std::string("gzip: ") + z.msg : "gzip: invalid header";
  }
  return result;
}

bool gzip_decoder::at_member_end() const {
  return state_->member_ended;
}

}  // namespace rp::proxy
