#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/header_map.h"
#include "server/answer_fields.h"
#include "server/http2_outbox.h"
#include "server/http2_output_buffer.h"
#include "server/http2_request_head.h"
#include "server/http2_settings.h"

struct nghttp2_session;

namespace rp::server {

// Why a session ended the connection on its own.
struct http2_fault {
  enum class kind {
    bad_preface,  // the client's first bytes were not the HTTP/2 connection preface
    protocol,     // the client broke the protocol or flooded the server
    internal,     // the session failed in another way; it is unusable, nothing more is sent
  };
  kind what = kind::protocol;
  // The error code of the GOAWAY that ends the connection (none for `internal`).
  std::uint32_t code = 0;
  std::string text;
};

// The server side of one HTTP/2 connection, without I/O: bytes read from the client go in
// through `receive`, bytes to write come out of `take_output`, and requests, bodies and answers
// are exchanged per stream. All calls come from the connection's own thread.
class http2_session {
 public:
  // Told about streams. Calls come from inside receive() and take_output(), after the protocol
  // library has returned, so they may call any member of the session except those two.
  class observer {
   public:
    virtual ~observer() = default;
    // A request's header block is complete and valid.
    virtual void on_request(std::int32_t stream, http2_request_head&& head) = 0;
    // More body bytes are buffered, or the body ended (possibly with trailers).
    virtual void on_body(std::int32_t stream) = 0;
    // Everything offered for the stream has been framed: the caller's bytes are free again.
    virtual void on_send_ready(std::int32_t stream) = 0;
    // The stream is over (the code is from RST_STREAM, or 0): offers are dropped and their
    // bytes free, and the stream id means nothing to the session any more. Only for streams
    // that reached on_request; one reset before its on_request was due never reaches it.
    virtual void on_stream_closed(std::int32_t stream, std::uint32_t error_code) = 0;
  };

  http2_session(observer& watcher, const http2_settings& settings);
  ~http2_session();
  http2_session(const http2_session&) = delete;
  http2_session& operator=(const http2_session&) = delete;

  // Bytes read from the client, starting with its connection preface. Ignored once the session
  // has a fault.
  void receive(std::span<const char> bytes);
  // The next bytes to write: frames up to the settings' output_buffer bytes. The span stays
  // valid until the next take_output. Empty when nothing is pending.
  std::span<const char> take_output();

  // Both false: the connection is done and can be closed.
  bool wants_read() const;
  bool wants_write() const;
  // Set once the session ends the connection because of the client or itself. A fault that the
  // protocol library finds inside a frame is known when its GOAWAY is framed, so this is best
  // read when both wants_read() and wants_write() are false.
  const std::optional<http2_fault>& fault() const { return fault_; }
  // The 24 bytes of the connection preface have arrived intact.
  bool preface_received() const;
  // Frames begun after the preface.
  std::size_t frames_received() const { return frames_received_; }

  // The request body, taken only as the handler consumes it: the client gets WINDOW_UPDATEs
  // for what was consumed, so at most the receive windows are ever buffered.
  std::string_view body_buffered(std::int32_t stream) const;
  void body_consume(std::int32_t stream, std::size_t n);
  // END_STREAM has arrived, after the last DATA or with trailers.
  bool body_ended(std::int32_t stream) const;
  // The request's trailers, or null when none came.
  const http::header_map* trailers(std::int32_t stream) const;

  // An interim answer (1xx other than 101), before the final head.
  void submit_interim(std::int32_t stream, int status, const http::header_map& fields);
  // The final answer head: `fields` and the fields the server adds (a non-empty one of `added`
  // replaces the lines of its name). Names go out sorted and lower-cased, connection-specific
  // fields not at all. Without `end_stream`, the body follows through the offers and possibly
  // trailers.
  void submit_head(std::int32_t stream, int status, const http::header_map& fields, bool end_stream,
                   const added_fields& added = {});
  // Body bytes, framed as the client's windows allow. The caller keeps them alive and unchanged
  // until on_send_ready or on_stream_closed.
  void offer_bytes(std::int32_t stream, std::string_view bytes, bool end_stream);
  // Body bytes that the session keeps until they are framed, so the caller need not wait for
  // them; at most copy_room() bytes.
  void offer_copy(std::int32_t stream, base::byte_vector bytes, bool end_stream);
  // How many more bytes the stream may have copied and not yet framed (the settings'
  // max_copied_body), or 0 for an unknown stream or one whose end is offered.
  std::size_t copy_room(std::int32_t stream) const;
  // `count` bytes of an open file from `offset`, read into DATA frames as they are framed. The
  // descriptor must stay open until on_send_ready or on_stream_closed. A file that ends early or
  // fails to read ends the offers without ending the stream; see file_result.
  void offer_file(std::int32_t stream, int fd, std::int64_t offset, std::int64_t count,
                  bool end_stream);
  // How the stream's last offered file went, or null for an unknown stream.
  const http2_file_result* file_result(std::int32_t stream) const;
  // Ends the body with a final HEADERS frame carrying the trailers.
  void submit_trailers(std::int32_t stream, const http::header_map& fields);
  // RST_STREAM with the code, e.g. INTERNAL_ERROR (2) for an answer that cannot be completed.
  void reset(std::int32_t stream, std::uint32_t code);
  // GOAWAY: NO_ERROR (0) lets the streams in progress finish; any other code ends the
  // connection once it is written.
  void go_away(std::uint32_t code);

  // Called by the protocol library's callbacks only.
  struct callbacks;

 private:
  struct stream_state {
    std::optional<http2_field_collector> fields;  // the block being received
    http2_request_head head;                      // until on_request
    bool announced = false;                       // on_request is or was due
    std::string body;
    std::size_t body_taken = 0;  // bytes of `body` already consumed
    bool body_ended = false;
    bool body_event_pending = false;
    std::optional<http::header_map> trailers;
    http2_outbox outbox;
    std::optional<http::header_map> trailers_to_send;
    bool closed = false;
  };
  struct event {
    enum class kind { request, body, send_ready, closed };
    kind what;
    std::int32_t stream;
    std::uint32_t code = 0;
  };

  stream_state* find(std::int32_t stream);
  const stream_state* find(std::int32_t stream) const;
  void on_request_block(std::int32_t stream, stream_state& st, bool end_stream);
  void on_trailer_block(std::int32_t stream, stream_state& st);
  void refuse_too_large(std::int32_t stream, stream_state& st);
  void send_trailers(std::int32_t stream, stream_state& st);
  void on_goaway_sent(std::uint32_t code, std::string_view reason);
  void fail_from_library(int lib_error);
  void fail(http2_fault::kind what, std::uint32_t code, std::string text);
  void queue(event::kind what, std::int32_t stream, std::uint32_t code = 0);
  void queue_body_event(std::int32_t stream, stream_state& st);
  void dispatch();
  void deliver(event e);

  observer& observer_;
  http2_settings settings_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, stream_state> streams_;
  std::vector<event> events_;
  http2_output_buffer output_;
  std::size_t frame_start_ = 0;  // where the DATA frame being framed begins in output_
  std::optional<http2_fault> fault_;
  bool own_goaway_ = false;  // go_away ended the connection, not the client
  std::size_t bytes_received_ = 0;
  std::size_t frames_received_ = 0;
  std::size_t empty_data_run_ = 0;
};

}  // namespace rp::server
