/*
 * Gives the HTTP layer's error values their texts and the one category object that make_error_code
 * pairs them with.
 */
#include "http/errors.h"

#include <string>

namespace rp::http {
namespace {

class category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int value) const override {
    switch (static_cast<error>(value)) {
      case error::body_not_allowed:
        return "http: request method or response status code does not allow body";
      case error::content_length_exceeded:
        return "http: wrote more than the declared Content-Length";
      case error::connection_taken_over:
        return "http: connection has been hijacked";
      case error::take_over_not_supported:
        return "http: connection cannot be taken over";
      case error::unexpected_end_of_body:
        return "unexpected EOF";
      case error::malformed_chunked_body:
        return "malformed chunked encoding";
      case error::answer_abandoned:
        return "http: answer abandoned";
    }
    // Reached by a number outside the enumeration, such as 0; with no default case above,
    // compilers can warn about an enumerator left without text.
    return "http error";
  }
};

}  // namespace

const std::error_category& error_category() {
  // Error codes compare categories by address, so all must share this one instance.
  static const category instance;
  return instance;
}

}  // namespace rp::http
