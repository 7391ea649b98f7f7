/*
 * Turns PEM text for a certificate chain and a private key into OpenSSL objects, or into an error
 * text. Text is cut into lines, then into labelled blocks whose Base64 is decoded to DER bytes;
 * certificates and the key are picked by label, and only then does OpenSSL parse them and compare
 * the key with the first certificate. Helpers returning an optional string report failure through
 * it, so an empty optional means success and results arrive through reference parameters. Each
 * later stage runs only if the earlier ones succeeded.
 */
#include "server/tls_credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace rp::server {
namespace {

// `body` holds the decoded DER bytes, so it may contain zero bytes and is no longer Base64 text.
struct pem_block {
  std::string label;
  std::string body;
};

// Cuts the next line off `text`, without its line feed and trailing blanks.
std::string_view take_line(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  size_t last = line.find_last_not_of(" \t\r");
  return line.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with the padding required.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // Each character adds six bits and a byte leaves once eight are pending. "TQ==" gives 19 and 16,
  // so bits is 1232 with 12 pending; 1232 >> 4 is 77, "M", and the last four bits are dropped.
  // Pending never exceeds 12, so the 24-bit mask cuts nothing still needed.
  std::string out;
  unsigned bits = 0;
  int pending = 0;
  for (char c : text.substr(0, text.size() - padding)) {
    int value = base64_value(c);
    // This also refuses a "=" anywhere but in the one or two final places counted as padding.
    if (value < 0) return std::nullopt;
    bits = ((bits << 6) | static_cast<unsigned>(value)) & 0xffffff;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out += static_cast<char>((bits >> pending) & 0xff);
    }
  }
  return out;
}

// The returned label is a view into `line`. The shortest line accepted, "-----BEGIN -----", yields
// an empty label.
std::optional<std::string_view> begin_label(std::string_view line) {
  constexpr std::string_view begin = "-----BEGIN ", dashes = "-----";
  if (line.size() < begin.size() + dashes.size() || !line.starts_with(begin) ||
      !line.ends_with(dashes)) {
    return std::nullopt;
  }
  return line.substr(begin.size(), line.size() - begin.size() - dashes.size());
}

// The body up to the end line carrying `label`; leading "Key: value" header lines are passed
// over. None when the end line is missing or wrong or the Base64 is bad.
std::optional<std::string> block_body(std::string_view& text, std::string_view label) {
  std::string encoded;
  bool in_headers = true;
  while (!text.empty()) {
    std::string_view line = take_line(text);
    if (line.starts_with("-----END ")) {
      // An end line for another label fails the whole block instead of being searched past.
      if (line != "-----END " + std::string(label) + "-----") return std::nullopt;
      return base64_decode(encoded);
    }
    // Base64 has no colon, so this test cannot swallow data. The first line without one, even a
    // blank line, ends the headers; a colon after that reaches the decoder and is refused.
    if (in_headers && line.find(':') != std::string_view::npos) continue;
    in_headers = false;
    for (char c : line) {
      if (c != ' ' && c != '\t' && c != '\r') encoded += c;
    }
  }
  return std::nullopt;
}

// The next well-formed block in `text`, which is advanced past it. A malformed block is
// skipped, and the search resumes right after its begin line.
std::optional<pem_block> next_block(std::string_view& text) {
  while (!text.empty()) {
    std::string_view line = take_line(text);
    std::optional<std::string_view> label = begin_label(line);
    if (!label) continue;
    // Work on a copy, so that `text` moves past the block only on success. After a failure the
    // scan goes on inside the bad block, where another begin line can still start a good one.
    std::string_view rest = text;
    if (std::optional<std::string> body = block_body(rest, *label)) {
      text = rest;
      return pem_block{std::string(*label), std::move(*body)};
    }
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& labels) {
  std::string text = "[";
  for (const std::string& label : labels) {
    if (text.size() > 1) text += ' ';
    text += label;
  }
  return text + "]";
}

// Every "CERTIFICATE" body in file order goes to `bodies`; other blocks only shape the error.
std::optional<std::string> find_certificates(std::string_view text,
                                             std::vector<std::string>& bodies) {
  std::vector<std::string> skipped;
  while (std::optional<pem_block> block = next_block(text)) {
    if (block->label == "CERTIFICATE") {
      bodies.push_back(std::move(block->body));
    } else {
      skipped.push_back(std::move(block->label));
    }
  }
  // One certificate is enough for success, so a file that also holds a key or other blocks is
  // accepted.
  if (!bodies.empty()) return std::nullopt;
  if (skipped.empty()) return "tls: failed to find any PEM data in certificate input";
  if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
    return "tls: failed to find certificate PEM data in certificate input, but did find a "
           "private key; PEM inputs may have been switched";
  }
  return "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
         "blocks of the following types: " +
         join(skipped);
}

// The first block labelled "PRIVATE KEY" or "<something> PRIVATE KEY" goes to `body`.
std::optional<std::string> find_key(std::string_view text, std::string& body) {
  std::vector<std::string> skipped;
  while (std::optional<pem_block> block = next_block(text)) {
    // The space before "PRIVATE KEY" matters: "EC PRIVATE KEY" matches, a label that merely runs
    // into the words does not. Blocks ahead of the key, such as certificates, are skipped, and
    // nothing after it is read.
    if (block->label == "PRIVATE KEY" || block->label.ends_with(" PRIVATE KEY")) {
      body = std::move(block->body);
      return std::nullopt;
    }
    skipped.push_back(std::move(block->label));
  }
  if (skipped.empty()) return "tls: failed to find any PEM data in key input";
  if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
    return "tls: found a certificate rather than a key in the PEM for the private key";
  }
  return "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
         "skipping PEM blocks of the following types: " +
         join(skipped);
}

using x509_ptr = std::unique_ptr<X509, tls_credentials::x509_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, tls_credentials::pkey_free>;

const unsigned char* bytes_of(const std::string& der) {
  return reinterpret_cast<const unsigned char*>(der.data());
}

// Trailing bytes after the structure make the input invalid, as for the other DER parsers.
x509_ptr parse_certificate(const std::string& der) {
  const unsigned char* at = bytes_of(der);
  // d2i_X509 moves `at` past what it consumed, which is what lets the next line detect trailing
  // bytes.
  x509_ptr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (at != bytes_of(der) + der.size()) cert.reset();
  return cert;
}

// Accepts only the key type's own DER layout: PKCS #1 for "RSA", SEC 1 for "EC". The decoder must
// succeed and use up all the input.
pkey_ptr decode_type_specific(const std::string& der, const char* type) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", type,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const unsigned char* at = bytes_of(der);
  size_t left = der.size();
  bool decoded = ctx != nullptr && OSSL_DECODER_from_data(ctx, &at, &left) == 1 && left == 0;
  OSSL_DECODER_CTX_free(ctx);
  // Take ownership before judging the outcome, so that a key produced ahead of trailing bytes is
  // freed by the reset.
  pkey_ptr result(key);
  if (!decoded) result.reset();
  return result;
}

pkey_ptr decode_pkcs8(const std::string& der) {
  const unsigned char* at = bytes_of(der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size()));
  pkey_ptr key;
  // The key is built as an object separate from `info`, which is therefore freed on either path.
  if (info != nullptr && at == bytes_of(der) + der.size()) key.reset(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

// PKCS #1 first, since that is what the certificate provisioning writes, then PKCS #8, then
// SEC 1.
pkey_ptr parse_private_key(const std::string& der) {
  if (pkey_ptr key = decode_type_specific(der, "RSA")) return key;
  if (pkey_ptr key = decode_pkcs8(der)) return key;
  return decode_type_specific(der, "EC");
}

// Needs at least one body in `cert_bodies`, which find_certificates guarantees on success;
// otherwise chain.front() would be undefined. On failure `credentials` may be partly filled, and
// the caller drops it.
std::optional<std::string> build(const std::vector<std::string>& cert_bodies,
                                 const std::string& key_body, tls_credentials& credentials) {
  for (const std::string& der : cert_bodies) {
    x509_ptr cert = parse_certificate(der);
    if (!cert) return "x509: malformed certificate";
    credentials.chain.push_back(std::move(cert));
  }
  credentials.key = parse_private_key(key_body);
  if (!credentials.key) return "tls: failed to parse private key";
  // EVP_PKEY_eq returns 0 or a negative value for keys that differ or cannot be compared, so
  // anything but 1 is a mismatch. The certificate's key is only borrowed here and must not be
  // freed.
  if (EVP_PKEY_eq(X509_get0_pubkey(credentials.chain.front().get()), credentials.key.get()) != 1) {
    return "tls: private key does not match public key";
  }
  return std::nullopt;
}

// Lowers the first letter of the system's message, as in "open key.pem: no such file or
// directory". The cast to unsigned char is needed because tolower is undefined for negative
// values.
std::string describe(std::string_view operation, const std::string& path, int error) {
  std::string reason = std::generic_category().message(error);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return std::string(operation) + " " + path + ": " + reason;
}

std::optional<std::string> read_file(const std::string& path, std::string& contents) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return describe("open", path, errno);
  char buffer[16384];
  ssize_t got;
  // Zero means end of file. A read interrupted by a signal is simply tried again.
  while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (got > 0) {
      contents.append(buffer, static_cast<size_t>(got));
    } else if (errno != EINTR) {
      // Saved first, because close may overwrite errno.
      int error = errno;
      ::close(fd);
      return describe("read", path, error);
    }
  }
  // The file may be the private key, so its last bytes are cleared from the stack. A plain memset
  // just before returning could be optimised away.
  OPENSSL_cleanse(buffer, sizeof buffer);
  ::close(fd);
  return std::nullopt;
}

// Overwrites the characters with zeros but leaves the length as it was.
void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

std::variant<tls_credentials, std::string> parse_key_pair(std::string_view cert_pem,
                                                          std::string_view key_pem) {
  std::vector<std::string> cert_bodies;
  std::string key_body;
  // Certificate errors come first: the key text is not looked at when the certificate input has
  // failed.
  std::optional<std::string> error = find_certificates(cert_pem, cert_bodies);
  if (!error) error = find_key(key_pem, key_body);
  tls_credentials credentials;
  // Failed parse attempts leave entries in the library's error queue; none of them is ours.
  ERR_set_mark();
  if (!error) error = build(cert_bodies, key_body, credentials);
  // Drops the entries added since the mark and keeps older ones. Even a successful load can add
  // some, since a PKCS #8 key is first tried as PKCS #1.
  ERR_pop_to_mark();
  // Done before the error check, so that both outcomes clear the decoded key; a parsed key lives
  // on in its own OpenSSL object.
  wipe(key_body);
  if (error) return *error;
  return credentials;
}

std::variant<tls_credentials, std::string> load_key_pair(const std::string& cert_file,
                                                         const std::string& key_file) {
  std::string cert_pem;
  std::string key_pem;
  std::optional<std::string> error = read_file(cert_file, cert_pem);
  if (!error) error = read_file(key_file, key_pem);
  if (error) return *error;
  auto result = parse_key_pair(cert_pem, key_pem);
  // The parser only views this text and its result does not refer to it, so it can be cleared
  // before returning.
  wipe(key_pem);
  return result;
}

}  // namespace rp::server
