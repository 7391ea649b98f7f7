/*
 * Turns a request path into an answer from the served directory. serve_static_file derives the
 * serving and clean paths, tries the index-page redirect before opening anything, then uses the
 * opened file's facts for the canonical redirect and for the choice between file, index and
 * listing. File bytes go through serve_content to serve_file_content, and listings are built from
 * read_directory. The opened files live in the coroutine's frame, so descriptor and content last
 * until the awaited answer ends.
 */
#include "static/file_server.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include <asio/this_coro.hpp>

#include "base/log.h"
#include "static/directory_reader.h"
#include "static/error_answer.h"
#include "static/file_answer.h"
#include "static/listing.h"
#include "static/opening.h"
#include "static/preconditions.h"
#include "static/recent_files.h"
#include "static/serving_path.h"

namespace rp::static_files {
namespace {

using std::chrono::system_clock;

// The name handed to the operating system: the file name under the served directory.
std::string served_name(std::string_view root, const std::string& name) {
  std::string full(root);
  // With root "./" the name "." gives "./" and "a.txt" gives "./a.txt". Root "srv" gains a slash
  // and gives "srv/a.txt", while an empty root leaves the name as it is.
  if (name == ".") return full.empty() ? name : full;
  if (!full.empty() && full.back() != '/') full += '/';
  return full + name;
}

system_clock::time_point modification_time(const struct stat& facts) {
  // The sum is in nanoseconds; the cast drops whatever is finer than system_clock's own tick.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(facts.st_mtim.tv_sec) +
      std::chrono::nanoseconds(facts.st_mtim.tv_nsec)));
}

void redirect_to(http::answer_writer& writer, const redirect& target) {
  writer.header().set("Location", target.location);
  writer.write_header(301);
}

asio::awaitable<void> write_open_failure(http::answer_writer& writer, open_failure failure) {
  if (failure == open_failure::missing) {
    co_await write_error_answer(writer, 404, "404 page not found");
  } else if (failure == open_failure::denied) {
    co_await write_error_answer(writer, 403, "403 Forbidden");
  } else {
    co_await write_error_answer(writer, 500, "500 Internal Server Error");
  }
}

// A directory's index.html, when one opens as a regular file; a directory of that name, or one
// that cannot be opened, leaves the directory to be listed.
opened_file open_index(std::string_view root, std::string_view clean_path,
                       const asio::any_io_executor& loop) {
  opened_file index = open_recent(served_name(root, index_file_name(clean_path)), loop);
  // The empty result holds no descriptor, which is what serve_static_file tests before it falls
  // back on the listing.
  if (index.failure != open_failure::none || S_ISDIR(index.facts.st_mode)) return {};
  return index;
}

asio::awaitable<void> serve_listing(http::answer_writer& writer, const http::request& request,
                                    const opened_file& directory, const std::string& name) {
  const system_clock::time_point modified = modification_time(directory.facts);
  // Checked before the directory is read, so a 304 costs no entry lookups. It leaves before
  // Last-Modified is set.
  if (listing_not_modified(request.method, request.headers, modified)) {
    writer.write_header(304);
    co_return;
  }
  if (auto last_modified = last_modified_value(modified))
    writer.header().set("Last-Modified", *last_modified);
  directory_read read = read_directory(directory.fd.get(), name);
  // Nothing has been sent yet, so a failed read can still become a 500. The entries read before
  // the failure are dropped.
  if (!read.error.empty()) {
    base::log_line("http: error reading directory: " + read.error);
    co_await write_error_answer(writer, 500, "Error reading directory");
    co_return;
  }
  writer.header().set("Content-Type", "text/html; charset=utf-8");
  writer.write_header(200);
  co_await writer.write(listing_html(std::move(read.entries))).as_awaitable();
}

// Hands the answer's awaitable back without a frame of its own: every file answer comes this way.
asio::awaitable<void> serve_content(http::answer_writer& writer, const http::request& request,
                                    const opened_file& file, std::string_view base_name) {
  // The descriptor and the content pointer are borrowed, so `file` has to outlive the returned
  // awaitable. The callers below await it while they still hold the file.
  return serve_file_content(writer, request, file.fd.get(),
                            {file.facts.st_size, modification_time(file.facts),
                             std::string(base_name), file.content.get()});
}

}  // namespace

asio::awaitable<void> serve_static_file(http::answer_writer& writer, const http::request& request,
                                        std::string_view path, std::string_view root) {
  serving_paths paths = make_serving_paths(path);
  if (auto target = index_page_redirect(paths.serving, request.url.raw_query)) {
    redirect_to(writer, *target);
    co_return;
  }

  const std::string full_name = served_name(root, file_name(paths.clean));
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  opened_file file = open_recent(full_name, loop);
  if (file.failure != open_failure::none) {
    co_await write_open_failure(writer, file.failure);
    co_return;
  }
  const bool is_directory = S_ISDIR(file.facts.st_mode);
  // Needs to know whether the name is a directory, so it follows the open. A path that cannot be
  // opened gets its error answer and no redirect.
  if (auto target = canonical_redirect(paths.serving, is_directory, request.url.raw_query)) {
    redirect_to(writer, *target);
    co_return;
  }

  if (!is_directory) {
    co_await serve_content(writer, request, file, last_element(full_name));
  } else if (opened_file index = open_index(root, paths.clean, loop); index.fd) {
    co_await serve_content(writer, request, index, "index.html");
  } else {
    co_await serve_listing(writer, request, file, full_name);
  }
}

}  // namespace rp::static_files
