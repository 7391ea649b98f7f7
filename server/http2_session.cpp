/*
 * Turns the bytes of one HTTP/2 connection into per-stream events, and answers given per stream
 * into bytes to write, with nghttp2 doing the framing. Received bytes run through the library's
 * callbacks, which update the stream's state and queue events; these are delivered after the
 * library has returned, because the observer may call back into the session. Answers go the other
 * way: heads are submitted to the library, bodies wait in the stream's outbox, and take_output()
 * makes the library pull them into the output buffer. A stream's state lives until its closed
 * event is delivered, so events queued before it still find their data. The first fault recorded
 * is kept and decides whether a GOAWAY may still be written.
 */
#include "server/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "server/http2_fields.h"
#include "server/http2_memory.h"

namespace rp::server {
namespace {

// Length, type, flags and stream id: the gap that read_body leaves in front of each payload.
constexpr std::size_t frame_header_bytes = 9;
constexpr std::size_t preface_bytes = 24;

// The answer to a request whose header block is over the limit, as on HTTP/1.
constexpr std::string_view too_large_body = "431 Request Header Fields Too Large";

// The view points into the library's memory and ends with the callback, so callers copy what they
// keep.
std::string_view text_of(const std::uint8_t* bytes, std::size_t n) {
  return {reinterpret_cast<const char*>(bytes), n};
}

template <class T, void (*Free)(T*)>
struct library_deleter {
  void operator()(T* p) const { Free(p); }
};
using callbacks_ptr =
    std::unique_ptr<nghttp2_session_callbacks,
                    library_deleter<nghttp2_session_callbacks, nghttp2_session_callbacks_del>>;
using option_ptr =
    std::unique_ptr<nghttp2_option, library_deleter<nghttp2_option, nghttp2_option_del>>;

}  // namespace

// The protocol library's callbacks; user_data is the session.
struct http2_session::callbacks {
  static http2_session& self(void* user_data) { return *static_cast<http2_session*>(user_data); }

  // Runs once a frame's header is parsed, before its payload, so a bad stream id or a flood is
  // stopped before any work is done for the frame.
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
    http2_session& s = self(user_data);
    ++s.frames_received_;
    // RFC 9113 section 5.1.1: a new stream's id must exceed every id used before it. The library
    // answers frames on streams it still remembers as closed itself, and drops the others.
    if (hd->type == NGHTTP2_HEADERS &&
        hd->stream_id <= nghttp2_session_get_last_proc_stream_id(session) &&
        !nghttp2_session_find_stream(session, hd->stream_id)) {
      // The fault is recorded before the failure is returned: receive() then passes the library's
      // generic callback error to fail_from_library, and fail() ignores it because a fault is
      // already set.
      s.fail(http2_fault::kind::protocol, NGHTTP2_PROTOCOL_ERROR, "stream id not increasing");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // The length includes padding, so a padded frame without data does not count as empty here. An
    // empty frame with END_STREAM has a purpose and is not counted either.
    bool empty_data =
        hd->type == NGHTTP2_DATA && hd->length == 0 && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0;
    if (!empty_data) {
      // Other frame types leave the run as it is, so PINGs between empty DATA frames do not
      // restart the count. The run spans all streams of the connection.
      if (hd->type == NGHTTP2_DATA || hd->type == NGHTTP2_HEADERS) s.empty_data_run_ = 0;
      return 0;
    }
    // With the default of 100, the hundredth empty frame in a row still passes and the next one
    // ends the connection.
    if (++s.empty_data_run_ <= s.settings_.max_empty_data_frames) return 0;
    s.fail(http2_fault::kind::protocol, NGHTTP2_ENHANCE_YOUR_CALM, "flood of empty DATA frames");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  // A request block creates the stream's state; a later block on the same stream is its trailers
  // and must find that state. Each block starts with a new collector and thus the full size limit.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    http2_session& s = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::int32_t id = frame->hd.stream_id;
    stream_state* st = frame->headers.cat == NGHTTP2_HCAT_REQUEST ? &s.streams_[id] : s.find(id);
    if (st) st->fields.emplace(s.settings_.max_header_list);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_len, const std::uint8_t* value, std::size_t value_len,
                       std::uint8_t, void* user_data) {
    stream_state* st = self(user_data).find(frame->hd.stream_id);
    if (st && st->fields) st->fields->add(text_of(name, name_len), text_of(value, value_len));
    return 0;
  }

  // Without this callback the library drops a field with invalid characters silently; such a
  // request is malformed (RFC 9113 section 8.2.1), so its stream is reset with PROTOCOL_ERROR.
  static int on_invalid_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*,
                               std::size_t, const std::uint8_t*, std::size_t, std::uint8_t, void*) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  // Called when a frame is complete, for HEADERS after its last CONTINUATION, so the collector
  // then holds the whole block. For DATA the payload has already gone through on_data_chunk, and
  // just the end of the body is left to note.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    http2_session& s = self(user_data);
    std::int32_t id = frame->hd.stream_id;
    stream_state* st = s.find(id);
    if (!st) return 0;
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && st->fields) {
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        s.on_request_block(id, *st, end);
      } else {
        s.on_trailer_block(id, *st);
      }
    } else if (frame->hd.type == NGHTTP2_DATA && end) {
      st->body_ended = true;
      s.queue_body_event(id, *st);
    }
    return 0;
  }

  // Buffers body bytes without returning window credit; that happens in body_consume, which is how
  // a slow handler slows the client down.
  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    http2_session& s = self(user_data);
    stream_state* st = s.find(id);
    if (!st || !st->announced) {
      // Nobody will read this body, for example after a 431 answer. Its bytes are given back at
      // once, or they would shrink the connection window for the other streams.
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    // Drops the consumed front before appending: with 10 bytes held and 4 taken, 6 remain and
    // body_taken returns to 0. This moves the buffer, so views from body_buffered end here.
    st->body.erase(0, std::exchange(st->body_taken, 0));
    st->body.append(text_of(data, len));
    s.queue_body_event(id, *st);
    return 0;
  }

  // Marks the state but does not erase it: events queued earlier in the same read still refer to
  // it, and its unconsumed bytes must still be credited to the connection.
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code,
                             void* user_data) {
    http2_session& s = self(user_data);
    if (stream_state* st = s.find(id)) {
      st->closed = true;
      s.queue(event::kind::closed, id, code);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    http2_session& s = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      const nghttp2_goaway& goaway = frame->goaway;
      s.on_goaway_sent(goaway.error_code, text_of(goaway.opaque_data, goaway.opaque_data_len));
      return 0;
    }
    // The same flag bit means ACK on SETTINGS and PING, so the frame type is checked along with
    // it.
    bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!ends || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) return 0;
    // The answer is complete while the client is still sending: ask it to stop, without error
    // (RFC 9113 section 8.1), so the stream and its window are not held for a body nobody reads.
    stream_state* st = s.find(frame->hd.stream_id);
    if (st && !st->body_ended) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // May take part of a frame; the library keeps the rest and offers it again. With no space left,
  // WOULDBLOCK ends this round of nghttp2_session_send without an error.
  static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                      void* user_data) {
    std::size_t n = self(user_data).output_.append({reinterpret_cast<const char*>(data), length});
    if (n == 0) return NGHTTP2_ERR_WOULDBLOCK;
    return static_cast<ssize_t>(n);
  }

  // DATA payloads are written straight into the output after a gap for the frame header, which
  // send_data then fills in; the library itself copies none of them. An empty DATA frame, which
  // carries only a flag, goes out through `send` like other frames.
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t*, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    http2_session& s = self(user_data);
    stream_state* st = s.find(id);
    // This error resets the one stream and leaves the connection running.
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    bool offered = !st->outbox.empty();
    // Parks the stream's body until nghttp2_session_resume_data, which is why each offer and
    // submit_trailers ends with that call.
    if (!offered && !st->trailers_to_send) return NGHTTP2_ERR_DEFERRED;
    http2_output_buffer& out = s.output_;
    // Waits for the next take_output rather than cutting a frame short to fit. With the default
    // 65572 bytes and 30 already used, three full frames of 16393 bytes fit; the 16363 bytes left
    // are too few for a fourth.
    if (out.space() < frame_header_bytes + length && out.size() > 0) return NGHTTP2_ERR_PAUSE;
    // Reached with a nearly full or tiny buffer: without room for at least one payload byte no
    // frame is begun.
    if (out.space() <= frame_header_bytes) return NGHTTP2_ERR_PAUSE;
    std::size_t start = out.size();
    std::size_t room = out.reserve(frame_header_bytes + st->outbox.next_bytes());
    // The payload is bounded twice: by `length`, what the library allows for this frame, and by
    // the reserved room less the header gap.
    http2_outbox::piece p = st->outbox.fill(out.at(start + frame_header_bytes),
                                            std::min(length, room - frame_header_bytes));
    std::uint32_t flags = NGHTTP2_DATA_FLAG_NONE;
    if (p.end_stream) flags |= NGHTTP2_DATA_FLAG_EOF;
    bool trailers_sent = false;
    // Trailers wait until the outbox is drained, so they cannot overtake body bytes. EOF ends the
    // body, while NO_END_STREAM keeps the flag off the DATA frame and leaves it to the trailing
    // HEADERS.
    if (p.drained && !p.end_stream && st->trailers_to_send) {
      flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      s.send_trailers(id, *st);
      trailers_sent = true;
    }
    // Queued rather than called, since the library is still building the frame at this point.
    if ((offered || trailers_sent) && p.drained) s.queue(event::kind::send_ready, id);
    // Nothing was read and the stream does not end, as when a file stops early. Deferring avoids
    // an empty DATA frame and waits for a further offer, trailers or a reset.
    if (p.bytes == 0 && (flags & NGHTTP2_DATA_FLAG_EOF) == 0) return NGHTTP2_ERR_DEFERRED;
    if (p.bytes > 0) {
      // NO_COPY makes the library call send_data for this frame next, so one remembered start is
      // enough. Growing the output commits both the gap and the payload; without payload nothing
      // is committed and the reserved bytes are simply reused.
      flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      s.frame_start_ = start;
      out.grow(frame_header_bytes + p.bytes);
    }
    *data_flags = flags;
    return static_cast<ssize_t>(p.bytes);
  }

  // The payload is already in place, so the header completes the frame. No padding callback is
  // registered, hence there are no padding bytes to write.
  static int send_data(nghttp2_session*, nghttp2_frame*, const std::uint8_t* frame_header,
                       std::size_t, nghttp2_data_source*, void* user_data) {
    http2_session& s = self(user_data);
    std::memcpy(s.output_.at(s.frame_start_), frame_header, frame_header_bytes);
    return 0;
  }
};

// Builds the library session and queues the server's SETTINGS, so the first take_output has
// something to send even before the client's preface arrives. The library holds `this` as user
// data, so the object must stay at its address.
http2_session::http2_session(observer& watcher, const http2_settings& settings)
    : observer_(watcher), settings_(settings), output_(settings.output_buffer) {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  nghttp2_option* raw_options = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) throw std::bad_alloc();
  // Owned from here on, so a later throw frees it. The destructor does not run for a failed
  // constructor, and session_ is created last.
  callbacks_ptr cbs(raw_callbacks);
  if (nghttp2_option_new(&raw_options) != 0) throw std::bad_alloc();
  option_ptr options(raw_options);

  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs.get(), callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs.get(), callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs.get(), callbacks::on_header);
  nghttp2_session_callbacks_set_on_invalid_header_callback(cbs.get(), callbacks::on_invalid_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs.get(), callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs.get(), callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs.get(), callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs.get(), callbacks::on_frame_send);
  nghttp2_session_callbacks_set_send_callback(cbs.get(), callbacks::send);
  nghttp2_session_callbacks_set_send_data_callback(cbs.get(), callbacks::send_data);

  // The library then sends WINDOW_UPDATEs just for bytes reported as consumed. Each received body
  // byte must therefore be reported once, by on_data_chunk, body_consume or the closed event, or
  // the windows shrink for good.
  nghttp2_option_set_no_auto_window_update(options.get(), 1);
  nghttp2_option_set_max_outbound_ack(options.get(), settings_.max_outbound_ack);
  nghttp2_option_set_max_settings(options.get(), settings_.max_settings_entries);
  nghttp2_option_set_stream_reset_rate_limit(options.get(), settings_.reset_burst,
                                             settings_.reset_rate);
  nghttp2_option_set_max_continuations(options.get(), settings_.max_continuations);
  nghttp2_option_set_max_deflate_dynamic_table_size(options.get(), settings_.header_table);
  // Bounds the header blocks sent. For received ones the same figure is announced in SETTINGS
  // below and enforced by the field collector.
  nghttp2_option_set_max_send_header_block_length(options.get(), settings_.max_header_list);

  if (new_http2_server_session(&session_, cbs.get(), this, options.get()) != 0) {
    throw std::bad_alloc();
  }
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(settings_.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(settings_.max_header_list)},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, settings_.header_table},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  // The SETTINGS entry covers streams alone; the connection window, stream 0, starts at 65535 and
  // needs its own WINDOW_UPDATE. For the default 2097152 bytes the increment is 2031617.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        settings_.connection_window);
}

// No events are dispatched here, so the observer hears nothing about streams still open.
http2_session::~http2_session() {
  nghttp2_session_del(session_);
}

// Events are dispatched even when the library fails, so requests completed earlier in the same
// bytes still reach the observer.
void http2_session::receive(std::span<const char> bytes) {
  if (fault_) return;
  bytes_received_ += bytes.size();
  ssize_t rv = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) fail_from_library(static_cast<int>(rv));
  dispatch();
}

// After a fault that is not internal this still runs, since the GOAWAY has to go out. After an
// internal one the library's state is not used again.
std::span<const char> http2_session::take_output() {
  if (fault_ && fault_->what == http2_fault::kind::internal) {
    output_.release();
    return {};
  }
  output_.start();
  int rv = nghttp2_session_send(session_);
  if (rv < 0) fail(http2_fault::kind::internal, 0, nghttp2_strerror(rv));
  // The observer may submit or offer more here. Those frames wait for the next call, so the caller
  // has to ask wants_write() again after writing.
  dispatch();
  // An idle connection then holds no output memory.
  if (output_.size() == 0) output_.release();
  return output_.bytes();
}

bool http2_session::wants_read() const {
  return !fault_ && nghttp2_session_want_read(session_) != 0;
}

// Unlike wants_read, stays true after a client fault until the GOAWAY is written.
bool http2_session::wants_write() const {
  if (fault_ && fault_->what == http2_fault::kind::internal) return false;
  return nghttp2_session_want_write(session_) != 0;
}

// The count alone is not enough: a long first read with a wrong preface also passes 24 bytes.
bool http2_session::preface_received() const {
  return bytes_received_ >= preface_bytes &&
         !(fault_ && fault_->what == http2_fault::kind::bad_preface);
}

// Consuming moves an index and not the bytes, so the view stays valid across body_consume, until
// the next receive() or the end of the stream.
std::string_view http2_session::body_buffered(std::int32_t stream) const {
  const stream_state* st = find(stream);
  if (!st) return {};
  return std::string_view(st->body).substr(st->body_taken);
}

void http2_session::body_consume(std::int32_t stream, std::size_t n) {
  stream_state* st = find(stream);
  if (!st) return;
  // Keeps body_taken at or below the body's size, which the subtractions elsewhere rely on. It
  // also keeps a too large n from crediting the client with bytes it never sent.
  n = std::min(n, st->body.size() - st->body_taken);
  st->body_taken += n;
  if (st->closed) {
    // The library has already closed the stream, so the connection window is the one left to
    // credit.
    nghttp2_session_consume_connection(session_, n);
  } else {
    nghttp2_session_consume(session_, stream, n);
  }
}

bool http2_session::body_ended(std::int32_t stream) const {
  const stream_state* st = find(stream);
  return st && st->body_ended;
}

const http::header_map* http2_session::trailers(std::int32_t stream) const {
  const stream_state* st = find(stream);
  return st && st->trailers ? &*st->trailers : nullptr;
}

// The library copies the pairs during the submit call, so the local status text and the caller's
// fields need not outlive it.
void http2_session::submit_interim(std::int32_t stream, int status,
                                   const http::header_map& fields) {
  if (!find(stream)) return;
  std::string code = std::to_string(status);
  std::span<const nghttp2_nv> pairs = to_name_value_pairs(code, fields);
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, pairs.data(), pairs.size(),
                         nullptr);
}

// Without end_stream the library gets read_body as the body's source. It looks the stream up by id
// on each call, so bytes offered before or after the head are both found, and it defers while
// there are none.
void http2_session::submit_head(std::int32_t stream, int status, const http::header_map& fields,
                                bool end_stream, const added_fields& added) {
  if (!find(stream)) return;
  std::string code = std::to_string(status);
  std::span<const nghttp2_nv> pairs = to_name_value_pairs(code, fields, added);
  nghttp2_data_provider body{};
  body.read_callback = callbacks::read_body;
  nghttp2_submit_response(session_, stream, pairs.data(), pairs.size(),
                          end_stream ? nullptr : &body);
}

void http2_session::offer_bytes(std::int32_t stream, std::string_view bytes, bool end_stream) {
  stream_state* st = find(stream);
  // Once the end is offered, later offers are dropped without notice, as nothing may follow
  // END_STREAM.
  if (!st || st->outbox.end_offered()) return;
  st->outbox.offer_bytes(bytes, end_stream);
  nghttp2_session_resume_data(session_, stream);
}

void http2_session::offer_copy(std::int32_t stream, base::byte_vector bytes, bool end_stream) {
  stream_state* st = find(stream);
  if (!st || st->outbox.end_offered()) return;
  st->outbox.offer_copy(std::move(bytes), end_stream);
  nghttp2_session_resume_data(session_, stream);
}

std::size_t http2_session::copy_room(std::int32_t stream) const {
  const stream_state* st = find(stream);
  if (!st || st->outbox.end_offered()) return 0;
  // The inner minimum stops the unsigned subtraction from wrapping: with a limit of 16384, 10000
  // bytes held leave 6384, and 20000 held leave 0.
  return settings_.max_copied_body - std::min(settings_.max_copied_body, st->outbox.copied_bytes());
}

void http2_session::offer_file(std::int32_t stream, int fd, std::int64_t offset, std::int64_t count,
                               bool end_stream) {
  stream_state* st = find(stream);
  if (!st || st->outbox.end_offered()) return;
  st->outbox.offer_file(fd, offset, count, end_stream);
  nghttp2_session_resume_data(session_, stream);
}

// The pointer leads into the stream's state and ends with it, so it must be read no later than in
// on_stream_closed.
const http2_file_result* http2_session::file_result(std::int32_t stream) const {
  const stream_state* st = find(stream);
  return st ? &st->outbox.file_result() : nullptr;
}

// Keeps a copy, which read_body sends once the outbox is drained. The head must have been
// submitted without end_stream, or no body source exists to reach that point.
void http2_session::submit_trailers(std::int32_t stream, const http::header_map& fields) {
  stream_state* st = find(stream);
  if (!st || st->outbox.end_offered()) return;
  st->trailers_to_send = fields;
  nghttp2_session_resume_data(session_, stream);
}

// Only queues the frame: the stream closes when it is sent, so on_stream_closed follows from a
// later take_output. A stream already closed but not yet delivered is left alone.
void http2_session::reset(std::int32_t stream, std::uint32_t code) {
  stream_state* st = find(stream);
  if (st && !st->closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, code);
}

void http2_session::go_away(std::uint32_t code) {
  if (code == NGHTTP2_NO_ERROR) {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), code, nullptr, 0);
  } else {
    // Tells on_goaway_sent that this error code is the server's own choice and not a fault found
    // by the library.
    own_goaway_ = true;
    nghttp2_session_terminate_session(session_, code);
  }
}

// Null for an unknown or finished stream. The pointer survives insertions into the map but not the
// erase in deliver().
http2_session::stream_state* http2_session::find(std::int32_t stream) {
  auto it = streams_.find(stream);
  return it == streams_.end() ? nullptr : &it->second;
}

const http2_session::stream_state* http2_session::find(std::int32_t stream) const {
  auto it = streams_.find(stream);
  return it == streams_.end() ? nullptr : &it->second;
}

// The collector is released on both paths, so a later block on the stream is not mixed with this
// one. An oversized request stays unannounced, which keeps its body and its events from the
// observer.
void http2_session::on_request_block(std::int32_t stream, stream_state& st, bool end_stream) {
  st.body_ended = end_stream;
  if (st.fields->over_limit()) {
    st.fields.reset();
    refuse_too_large(stream, st);
    return;
  }
  st.head = st.fields->take_head(end_stream);
  st.fields.reset();
  // Set now and not at delivery, because DATA later in the same read must be buffered and queue
  // its event behind the request.
  st.announced = true;
  queue(event::kind::request, stream);
}

void http2_session::on_trailer_block(std::int32_t stream, stream_state& st) {
  // Read before take_trailers, which leaves the collector spent.
  bool over_limit = st.fields->over_limit();
  http::header_map fields = st.fields->take_trailers();
  st.fields.reset();
  st.body_ended = true;
  if (over_limit) {
    reset(stream, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  st.trailers = std::move(fields);
  queue_body_event(stream, st);
}

// Like the HTTP/1 server's own 431 answer; the request never reaches the observer.
void http2_session::refuse_too_large(std::int32_t stream, stream_state& st) {
  http::header_map fields;
  fields.set("Content-Type", "text/plain; charset=utf-8");
  submit_head(stream, 431, fields, false);
  // Goes to the outbox directly: the library has not asked for this body yet, so there is no
  // deferred stream to resume. The text is a constant and outlives the framing.
  st.outbox.offer_bytes(too_large_body, true);
}

// Called from read_body as it ends the body. The stored fields are cleared after the submit, as
// the pairs may refer to them, and clearing keeps the trailers from being sent twice.
void http2_session::send_trailers(std::int32_t stream, stream_state& st) {
  std::span<const nghttp2_nv> pairs = to_name_value_pairs({}, *st.trailers_to_send);
  nghttp2_submit_trailer(session_, stream, pairs.data(), pairs.size());
  st.trailers_to_send.reset();
}

void http2_session::on_goaway_sent(std::uint32_t code, std::string_view reason) {
  // Passes over a graceful shutdown, an end asked for through go_away, and the GOAWAY that fail()
  // itself caused.
  if (code == NGHTTP2_NO_ERROR || own_goaway_ || fault_) return;
  // The library found the fault inside a frame and ended the connection itself.
  std::string text = nghttp2_http2_strerror(code);
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  // Set directly and not through fail(), which would terminate a session whose GOAWAY is already
  // out.
  fault_ = http2_fault{http2_fault::kind::protocol, code, std::move(text)};
}

// Sorts the errors of nghttp2_session_mem_recv into client faults, which get a GOAWAY, and the
// rest, which are internal. A fault already set by a callback stays.
void http2_session::fail_from_library(int lib_error) {
  switch (lib_error) {
    case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
      fail(http2_fault::kind::bad_preface, NGHTTP2_PROTOCOL_ERROR, "invalid connection preface");
      break;
    case NGHTTP2_ERR_FLOODED:
      fail(http2_fault::kind::protocol, NGHTTP2_ENHANCE_YOUR_CALM,
           "flood of frames to acknowledge (SETTINGS, PING)");
      break;
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
      fail(http2_fault::kind::protocol, NGHTTP2_ENHANCE_YOUR_CALM, "flood of CONTINUATION frames");
      break;
    default:
      fail(http2_fault::kind::internal, 0, nghttp2_strerror(lib_error));
  }
}

// The first fault wins, since later errors tend to follow from it. An internal one queues no
// GOAWAY because the library is no longer used for output.
void http2_session::fail(http2_fault::kind what, std::uint32_t code, std::string text) {
  if (fault_) return;
  fault_ = http2_fault{what, code, std::move(text)};
  if (what != http2_fault::kind::internal) nghttp2_session_terminate_session(session_, code);
}

void http2_session::queue(event::kind what, std::int32_t stream, std::uint32_t code) {
  events_.push_back({what, stream, code});
}

// Many chunks in one read make one event: the observer reads the whole buffer, so a second notice
// would tell it nothing new.
void http2_session::queue_body_event(std::int32_t stream, stream_state& st) {
  if (!st.announced || st.body_event_pending) return;
  st.body_event_pending = true;
  queue(event::kind::body, stream);
}

void http2_session::dispatch() {
  // Goes by index and reads the size anew each time, and deliver() takes its event by value, so
  // events queued during a delivery neither break the loop nor get lost.
  for (std::size_t i = 0; i < events_.size(); ++i)
    deliver(events_[i]);
  events_.clear();
}

void http2_session::deliver(event e) {
  stream_state* st = find(e.stream);
  if (!st) return;
  switch (e.what) {
    case event::kind::request:
      // Reset within the same read (as in a rapid-reset attack): no handler starts for it.
      if (st->closed) {
        // Also silences the body, send_ready and closed events still queued for the stream, which
        // the observer has never heard of.
        st->announced = false;
        break;
      }
      observer_.on_request(e.stream, std::move(st->head));
      break;
    case event::kind::body:
      // Cleared before the call, so that bytes arriving later can queue a new event.
      st->body_event_pending = false;
      if (st->announced) observer_.on_body(e.stream);
      break;
    case event::kind::send_ready:
      if (st->announced) observer_.on_send_ready(e.stream);
      break;
    case event::kind::closed:
      // Comes before the erase, so the observer can still read the body, trailers and file result.
      // What it consumes here is no longer part of the remainder credited below.
      if (st->announced) observer_.on_stream_closed(e.stream, e.code);
      // Body bytes nobody consumed still count against the connection window.
      nghttp2_session_consume_connection(session_, st->body.size() - st->body_taken);
      // Destroys the outbox with its offers; `st` dangles from here on.
      streams_.erase(e.stream);
      break;
  }
}

}  // namespace rp::server
