/*
 * Answers a request for one open file in a fixed order: conditional headers, media type, range
 * plan, then status and bytes. serve_file_content settles the outcomes that end early and hands
 * partial ones to send_partial, which picks between a single range and a multipart body. All three
 * kinds of body take their file bytes from send_range, so the choice between in-memory content and
 * the descriptor is made in one place. Headers have to be complete before write_header.
 */
#include "static/file_answer.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <openssl/rand.h>

#include "base/failure.h"
#include "base/text.h"
#include "http/sniff.h"
#include "static/byte_ranges.h"
#include "static/error_answer.h"
#include "static/media_types.h"
#include "static/multipart_layout.h"
#include "static/preconditions.h"

namespace rp::static_files {
namespace {

constexpr std::size_t sniff_length = 512;

std::string new_boundary() {
  std::array<std::uint8_t, boundary_random_bytes> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    throw base::failure("no secure random bytes for a multipart boundary");
  return boundary_from_random(random);
}

// The type by extension, else by the first bytes; none when the file cannot seek, as a pipe
// cannot.
std::optional<std::string_view> media_type_of(int fd, const file_facts& facts) {
  if (auto known = system_type_table().find(extension_of(facts.base_name))) return known;
  // With the content in memory the descriptor is neither read nor tested for seeking.
  if (facts.content)
    return http::detect_content_type(std::string_view(*facts.content).substr(0, sniff_length));
  std::array<char, sniff_length> head{};
  std::size_t have = 0;
  while (have < head.size()) {
    // At its own offset: other answers of the round may be sending from the same descriptor.
    ssize_t n = ::pread(fd, head.data() + have, head.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop the loop; detection then works with the bytes read so
    // far, possibly none.
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  // pread leaves the descriptor's offset alone, so this call serves as the test for seeking. Its
  // failure becomes the 500 in serve_file_content.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  return http::detect_content_type({head.data(), have});
}

// The range's bytes, from the content read with the file or from the file itself.
base::maybe_ready<http::io_result> send_range(http::answer_writer& writer, int fd,
                                              const file_facts& facts, const byte_range& range) {
  // The descriptor is given an explicit offset. For in-memory content, substr throws when `first`
  // lies beyond the end, so ranges have to fit the content.
  if (!facts.content) return writer.write_file(fd, range.first, range.length);
  return writer.write(
      std::string_view(*facts.content)
          .substr(static_cast<std::size_t>(range.first), static_cast<std::size_t>(range.length)));
}

asio::awaitable<void> send_multipart(http::answer_writer& writer, int fd, const file_facts& facts,
                                     const multipart_layout& layout) {
  for (std::size_t i = 0; i < layout.ranges().size(); ++i) {
    if ((co_await writer.write(layout.part_header(i)).as_awaitable()).ec) co_return;
    const byte_range& range = layout.ranges()[i];
    http::io_result sent = co_await send_range(writer, fd, facts, range).as_awaitable();
    // A short part ends the body as an error does: the Content-Length is already sent, and a
    // following part header would land where the client expects file bytes.
    if (sent.ec || sent.bytes != static_cast<std::size_t>(range.length)) co_return;
  }
  co_await writer.write(layout.closing()).as_awaitable();
}

void set_length(http::header_map& header, std::uint64_t length) {
  header.set("Accept-Ranges", "bytes");
  header.set("Content-Length", std::to_string(length));
}

asio::awaitable<void> send_partial(http::answer_writer& writer, const http::request& request,
                                   int fd, const file_facts& facts, std::vector<byte_range> ranges,
                                   std::string_view media_type) {
  http::header_map& header = writer.header();
  const bool head_only = request.method == "HEAD";
  if (ranges.size() == 1) {
    const byte_range range = ranges.front();
    // Tests the start of the range while no status has been sent, so that a failure can still
    // become a 416. The bytes themselves are sent by offset.
    if (::lseek(fd, range.first, SEEK_SET) < 0) {
      co_await write_error_answer(writer, 416, base::errno_text(errno));
      co_return;
    }
    // With first 0 and length 5 in a file of 100 bytes this is "bytes 0-4/100", and the
    // Content-Length is 5.
    header.set("Content-Range", content_range(range, facts.size));
    set_length(header, static_cast<std::uint64_t>(range.length));
    writer.write_header(206);
    if (!head_only) co_await send_range(writer, fd, facts, range).as_awaitable();
    co_return;
  }
  multipart_layout layout(std::move(ranges), facts.size, std::string(media_type), new_boundary());
  // Replaces the file's own type, which serve_file_content has set already and which the layout
  // receives instead.
  header.set("Content-Type", layout.content_type());
  set_length(header, layout.content_length());
  writer.write_header(206);
  if (!head_only) co_await send_multipart(writer, fd, facts, layout);
}

}  // namespace

asio::awaitable<void> serve_file_content(http::answer_writer& writer, const http::request& request,
                                         int fd, file_facts facts) {
  http::header_map& header = writer.header();
  // Set before the conditions are evaluated, so the 304 and 412 answers carry it too.
  if (auto last_modified = last_modified_value(facts.modified))
    header.set("Last-Modified", *last_modified);

  precondition_result preconditions =
      evaluate_preconditions(request.method, request.headers, validators{{}, facts.modified});
  if (preconditions.outcome == precondition_outcome::not_modified) {
    // A 304 has no body, so the headers describing one are taken out before the status goes.
    header.remove("Content-Type");
    header.remove("Content-Length");
    writer.write_header(304);
    co_return;
  }
  if (preconditions.outcome == precondition_outcome::precondition_failed) {
    writer.write_header(412);
    co_return;
  }

  std::optional<std::string_view> media_type = media_type_of(fd, facts);
  if (!media_type) {
    co_await write_error_answer(writer, 500, "seeker can't seek");
    co_return;
  }
  header.set("Content-Type", *media_type);

  // The range comes from the precondition result and not straight from the request, so the
  // evaluation has to come first.
  range_plan plan = plan_ranges(preconditions.range, facts.size);
  switch (plan.outcome) {
    case range_outcome::invalid:
      co_await write_error_answer(writer, 416, invalid_range_text);
      co_return;
    case range_outcome::no_overlap:
      header.set("Content-Range", unsatisfied_content_range(facts.size));
      co_await write_error_answer(writer, 416, no_overlap_text);
      co_return;
    case range_outcome::partial:
      co_await send_partial(writer, request, fd, facts, std::move(plan.ranges), *media_type);
      co_return;
    case range_outcome::whole_file:
      break;
  }
  set_length(header, static_cast<std::uint64_t>(facts.size));
  writer.write_header(200);
  if (request.method == "HEAD") co_return;
  // A send that has already finished needs no suspension; only an unfinished one is awaited. The
  // result is dropped, because status and length are out by now.
  base::maybe_ready<http::io_result> sent = send_range(writer, fd, facts, {0, facts.size});
  if (!sent.ready()) co_await sent.rest();
}

}  // namespace rp::static_files
