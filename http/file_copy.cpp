/*
 * Copies a range of a file to an answer by alternating one positioned read with one awaited write.
 */
#include "http/file_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/spare_buffer.h"

namespace rp::http {
namespace {

constexpr std::size_t copy_buffer_size = 32 * 1024;

}  // namespace

asio::awaitable<io_result> copy_file_through(answer_writer& writer, int fd, std::int64_t offset,
                                             std::int64_t count) {
  // Not zero-filled: every byte sent is read into it first.
  base::spare_buffer buffer(copy_buffer_size);
  io_result total;
  // With full reads, a count of 70000 goes out as 32768, 32768 and 4464 bytes.
  while (total.bytes < static_cast<std::uint64_t>(count)) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(count - static_cast<std::int64_t>(total.bytes), copy_buffer_size));
    ssize_t got = ::pread(fd, buffer.data(), want, offset + static_cast<std::int64_t>(total.bytes));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      total.ec = std::error_code(errno, std::system_category());
      break;
    }
    // An early end of file sets no error, so only a total below the count shows it.
    if (got == 0) break;
    io_result sent =
        co_await writer.write({buffer.data(), static_cast<std::size_t>(got)}).as_awaitable();
    if (sent.ec) {
      total.ec = sent.ec;
      break;
    }
    // Counted only after the write succeeds; the sum also sets where the next read starts.
    total.bytes += static_cast<std::size_t>(got);
  }
  co_return total;
}

}  // namespace rp::http
