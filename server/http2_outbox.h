#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <system_error>

namespace rp::server {

// How the last offered file range went: the bytes framed, and the read error if one ended it.
// Fewer bytes than offered and no error mean the file ended early.
struct http2_file_result {
  std::int64_t bytes = 0;
  std::error_code error;
};

// The answer body offered for one stream and not yet framed, taken a DATA payload at a time.
// Offered bytes are not copied here: they are read from the caller's memory, or from the
// file, straight into the frame.
class http2_outbox {
 public:
  struct piece {
    std::size_t bytes = 0;
    bool end_stream = false;  // the body ends with this piece
    bool drained = false;     // no offer is left
  };

  // The caller keeps `bytes` alive and unchanged until the offers are drained.
  void offer_bytes(std::string_view bytes, bool end_stream);
  // The descriptor stays the caller's; it must stay open until the offers are drained.
  void offer_file(int fd, std::int64_t offset, std::int64_t count, bool end_stream);

  // Writes up to `max` body bytes into `into`, from one offer. A file that ends early or fails
  // to read drops the offers there, without ending the stream: the body cannot be completed.
  piece fill(char* into, std::size_t max);

  bool empty() const { return offers_.empty(); }
  // The most that the next fill can give: what is left of the first offer that is not empty.
  std::size_t next_bytes() const;
  // The last offer ended the stream (framed or not).
  bool end_offered() const { return end_offered_; }
  const http2_file_result& file_result() const { return file_result_; }

 private:
  struct offer {
    std::string_view bytes;
    int fd = -1;
    std::int64_t offset = 0;
    std::int64_t left = 0;
    bool end_stream = false;
  };

  std::size_t fill_from_file(offer& o, char* into, std::size_t max);

  std::deque<offer> offers_;
  http2_file_result file_result_;
  bool end_offered_ = false;
};

}  // namespace rp::server
