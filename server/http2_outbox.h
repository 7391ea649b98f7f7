#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/byte_vector.h"

namespace rp::server {

// How the last offered file range went: the bytes framed, and the read error if one ended it.
// Fewer bytes than offered and no error mean the file ended early.
struct http2_file_result {
  std::int64_t bytes = 0;
  std::error_code error;
};

// The answer body offered for one stream and not yet framed, taken a DATA payload at a time.
// Offered bytes are read from the caller's memory, or from the file, straight into the frame;
// only copies handed over as such are kept here.
class http2_outbox {
 public:
  struct piece {
    std::size_t bytes = 0;
    bool end_stream = false;  // the body ends with this piece
    bool drained = false;     // no offer is left
  };

  // The caller keeps `bytes` alive and unchanged until the offers are drained.
  void offer_bytes(std::string_view bytes, bool end_stream);
  // Bytes that the outbox keeps itself until they are framed.
  void offer_copy(base::byte_vector bytes, bool end_stream);
  // The descriptor stays the caller's; it must stay open until the offers are drained.
  void offer_file(int fd, std::int64_t offset, std::int64_t count, bool end_stream);

  // Writes up to `max` body bytes into `into`, from one offer. A file that ends early or fails
  // to read drops the offers there, without ending the stream: the body cannot be completed.
  piece fill(char* into, std::size_t max);

  bool empty() const { return next_ == offers_.size(); }
  // The most that the next fill can give: what is left of the first offer that is not empty.
  std::size_t next_bytes() const;
  // Bytes of copies not yet framed.
  std::size_t copied_bytes() const { return copied_bytes_; }
  // The last offer ended the stream (framed or not).
  bool end_offered() const { return end_offered_; }
  const http2_file_result& file_result() const { return file_result_; }

 private:
  struct offer {
    std::string_view bytes;  // the caller's bytes not yet framed
    base::byte_vector copy;  // or a copy, of which `taken` bytes are framed
    std::size_t taken = 0;
    int fd = -1;
    std::int64_t offset = 0;
    std::int64_t left = 0;
    bool end_stream = false;
  };

  static std::string_view unframed(const offer& o) {
    return o.copy.empty() ? o.bytes
                          : std::string_view(o.copy.data(), o.copy.size()).substr(o.taken);
  }
  std::size_t fill_from_memory(offer& o, char* into, std::size_t max);
  std::size_t fill_from_file(offer& o, char* into, std::size_t max);
  void drop_front();

  // Offers before `next_` are framed; the vector is emptied once all are.
  std::vector<offer> offers_;
  std::size_t next_ = 0;
  std::size_t copied_bytes_ = 0;
  http2_file_result file_result_;
  bool end_offered_ = false;
};

}  // namespace rp::server
