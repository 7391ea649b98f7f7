/*
 * Queues the parts of an answer body and hands them out one payload at a time. The offer calls
 * append to one vector in body order, and `next_` walks it as fill takes bytes. An offer whose
 * `fd` is negative lies in memory; the others are read from their file only when fill reaches
 * them.
 */
#include "server/http2_outbox.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace rp::server {

void http2_outbox::offer_bytes(std::string_view bytes, bool end_stream) {
  offer& o = offers_.emplace_back();
  o.bytes = bytes;
  o.end_stream = end_stream;
  end_offered_ = end_stream;
}

void http2_outbox::offer_copy(base::byte_vector bytes, bool end_stream) {
  copied_bytes_ += bytes.size();
  offer& o = offers_.emplace_back();
  o.copy = std::move(bytes);
  o.end_stream = end_stream;
  end_offered_ = end_stream;
}

void http2_outbox::offer_file(int fd, std::int64_t offset, std::int64_t count, bool end_stream) {
  offer& o = offers_.emplace_back();
  o.fd = fd;
  o.offset = offset;
  o.left = count;
  o.end_stream = end_stream;
  end_offered_ = end_stream;
  file_result_ = {};
}

http2_outbox::piece http2_outbox::fill(char* into, std::size_t max) {
  while (!empty()) {
    offer& o = offers_[next_];
    std::size_t n = 0;
    bool whole = true;
    if (o.fd < 0) {
      n = fill_from_memory(o, into, max);
    } else {
      n = fill_from_file(o, into, max);
      whole = o.left == 0;
    }
    bool done = o.fd < 0 ? unframed(o).empty() : o.left <= 0;
    if (!done) return {n, false, false};
    // Take 100 bytes offered from a file that holds 60: a fill with room enough gives 60 and
    // leaves `left` at 40, the next reads nothing, sets it to -1 and ends here, dropping the
    // offers behind it too.
    if (!whole) {
      offers_.clear();
      next_ = 0;
      copied_bytes_ = 0;
      return {n, false, true};
    }
    // Copied out first, since drop_front may clear the vector that holds `o`.
    bool end = o.end_stream;
    drop_front();
    // Only an empty offer that ends nothing and has others behind it sends the loop round again.
    if (n > 0 || end || empty()) return {n, end, empty()};
  }
  return {0, false, true};
}

std::size_t http2_outbox::next_bytes() const {
  for (std::size_t i = next_; i < offers_.size(); ++i) {
    const offer& o = offers_[i];
    const std::int64_t left = o.fd < 0 ? static_cast<std::int64_t>(unframed(o).size()) : o.left;
    if (left > 0) return static_cast<std::size_t>(left);
  }
  return 0;
}

std::size_t http2_outbox::fill_from_memory(offer& o, char* into, std::size_t max) {
  const std::string_view bytes = unframed(o);
  const std::size_t n = std::min(max, bytes.size());
  // An empty offer (the end of a stream alone) may carry no pointer at all.
  if (n == 0) return 0;
  std::memcpy(into, bytes.data(), n);
  if (o.copy.empty()) {
    o.bytes.remove_prefix(n);
  } else {
    // The copy is not shrunk: after 4 of 10 bytes, `taken` is 4 and 6 still count as copied.
    o.taken += n;
    copied_bytes_ -= n;
  }
  return n;
}

// Reads at most `max` bytes of the offer. A read error or the end of the file ends the offer
// early: `left` is then negative, so the offer counts as done but not whole.
std::size_t http2_outbox::fill_from_file(offer& o, char* into, std::size_t max) {
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(o.left, max));
  if (want == 0) return 0;
  ssize_t got;
  do {
    got = ::pread(o.fd, into, want, o.offset);
  } while (got < 0 && errno == EINTR);
  if (got < 0) file_result_.error = std::error_code(errno, std::system_category());
  if (got <= 0) {
    o.left = -1;
    return 0;
  }
  o.offset += got;
  o.left -= got;
  file_result_.bytes += got;
  return static_cast<std::size_t>(got);
}

void http2_outbox::drop_front() {
  // Frees the copy's memory now, as its slot may stay until later offers are framed.
  base::byte_vector().swap(offers_[next_].copy);
  if (++next_ < offers_.size()) return;
  offers_.clear();
  next_ = 0;
}

}  // namespace rp::server
