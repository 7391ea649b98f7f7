/*
 * Builds a throwaway TLS identity: an RSA key and a certificate signed with that same key, both
 * stored as PEM text. Control runs straight through GetRasKey, from serial and key to the signed
 * certificate, then DER bytes, PEM text and finally the files. OpenSSL objects travel between the
 * steps in owning pointers, so an early return releases whatever exists by then. The files are
 * opened only after every OpenSSL step has succeeded, so a reported error leaves earlier ones
 * untouched.
 */
#include "cmd/reverse_proxy/crt/index.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace crt {
namespace {

// One deleter for every OpenSSL type used here, chosen by overload. ASN1_INTEGER and
// ASN1_BIT_STRING are typedefs of ASN1_STRING and so share its overload; the unsigned char one is
// for buffers the library allocated.
struct openssl_free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using owned = std::unique_ptr<T, openssl_free>;

using der_bytes = std::basic_string<unsigned char>;

// The library's reason for the latest failure, with the queue emptied so that it cannot be
// mistaken for a later failure's cause.
std::string failure(std::string_view what) {
  std::string text(what);
  // There may be no reason to add, for example when the queue is empty; the text is then `what`
  // alone.
  if (const char* reason = ERR_reason_error_string(ERR_peek_last_error())) {
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return text;
}

// A uniformly random integer below 2^128, or none when the random source fails.
owned<ASN1_INTEGER> draw_serial() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without this the stale entry could be reported as the reason for a later, unrelated failure.
    ERR_clear_error();
    return nullptr;
  }
  owned<BIGNUM> value(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!value) return nullptr;
  return owned<ASN1_INTEGER>(BN_to_ASN1_INTEGER(value.get(), nullptr));
}

owned<EVP_PKEY> make_key(int length, std::string& error) {
  owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  owned<BIGNUM> exponent(BN_new());
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failing call, so initialisation precedes the parameters and
  // generation comes last. The set1 call copies the exponent, which therefore stays owned here.
  // RSA_F4 is 65537.
  if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), length) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    error = failure("rsa: key generation failed");
    return nullptr;
  }
  return owned<EVP_PKEY>(key);
}

// Each attribute in its own RDN; the explicit string type keeps the library from choosing
// UTF8String.
bool set_names(X509* cert) {
  // This pointer belongs to the certificate and must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  for (int nid : {NID_organizationName, NID_organizationalUnitName, NID_commonName}) {
    const auto* value = reinterpret_cast<const unsigned char*>("localhost");
    if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_PRINTABLESTRING, value, -1, -1, 0) != 1) {
      return false;
    }
  }
  // The issuer is a copy of the finished subject, so this has to follow the loop; equal names are
  // what mark the certificate as self-issued.
  return X509_set_issuer_name(cert, name) == 1;
}

// The clock is read once per bound.
bool set_validity(X509* cert) {
  // Validity starts an hour back, so a client whose clock is slightly slow still accepts it, and
  // ends a day ahead: about 25 hours in all. A process running longer than a day needs a new
  // certificate.
  return ASN1_TIME_set(X509_getm_notBefore(cert), std::time(nullptr) - 3600) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(cert), std::time(nullptr) + 24 * 3600) != nullptr;
}

bool add_key_usage(X509* cert) {
  owned<ASN1_BIT_STRING> bits(ASN1_BIT_STRING_new());
  // Bit 0 is digitalSignature and bit 2 keyEncipherment, counted from the most significant bit, so
  // the encoded byte is 0xA0. The 1 before the flag marks the extension critical.
  return bits && ASN1_BIT_STRING_set_bit(bits.get(), 0, 1) == 1 &&
         ASN1_BIT_STRING_set_bit(bits.get(), 2, 1) == 1 &&
         X509_add1_ext_i2d(cert, NID_key_usage, bits.get(), 1, X509V3_ADD_APPEND) == 1;
}

bool add_extended_key_usage(X509* cert) {
  owned<EXTENDED_KEY_USAGE> usage(sk_ASN1_OBJECT_new_null());
  return usage && sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) > 0 &&
         X509_add1_ext_i2d(cert, NID_ext_key_usage, usage.get(), 0, X509V3_ADD_APPEND) == 1;
}

// An address entry when the host is IPv4 or IPv6 text, otherwise a DNS entry with the text as
// given: names are not checked.
owned<GENERAL_NAME> host_entry(const std::string& host) {
  unsigned char address[16];
  int size = 0;
  bool parsable = host.find('\0') == std::string::npos;
  if (parsable && inet_pton(AF_INET, host.c_str(), address) == 1) {
    size = 4;
  } else if (parsable && inet_pton(AF_INET6, host.c_str(), address) == 1) {
    size = 16;
  }
  owned<GENERAL_NAME> entry(GENERAL_NAME_new());
  ASN1_STRING* value = size > 0 ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (!entry || !value) {
    ASN1_STRING_free(value);
    return nullptr;
  }
  // From here the entry owns `value`, so the failure path below must not free it separately.
  GENERAL_NAME_set0_value(entry.get(), size > 0 ? GEN_IPADD : GEN_DNS, value);
  bool set = size > 0 ? ASN1_STRING_set(value, address, size) == 1
                      : ASN1_STRING_set(value, host.data(), static_cast<int>(host.size())) == 1;
  return set ? std::move(entry) : nullptr;
}

bool add_alt_names(X509* cert, const std::vector<std::string>& hosts) {
  // An empty host list leaves the extension out rather than adding an empty one, and counts as
  // success.
  if (hosts.empty()) return true;
  owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  for (const std::string& host : hosts) {
    owned<GENERAL_NAME> entry = host_entry(host);
    if (!entry || sk_GENERAL_NAME_push(names.get(), entry.get()) <= 0) return false;
    // The stack now owns the entry and frees it with the list. Releasing only after a successful
    // push means a failed push still frees it here.
    entry.release();
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND) == 1;
}

bool add_extensions(X509* cert, const std::vector<std::string>& hosts) {
  return add_key_usage(cert) && add_extended_key_usage(cert) && add_alt_names(cert, hosts);
}

owned<X509> make_certificate(ASN1_INTEGER* serial, EVP_PKEY* key,
                             const std::vector<std::string>& hosts, std::string& error) {
  // A failed serial draw surfaces here, after the key has been made.
  if (serial == nullptr) {
    error = "x509: no SerialNumber given";
    return nullptr;
  }
  owned<X509> cert(X509_new());
  // Signing must come last because the signature covers all the fields set before it.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), serial) != 1 || !set_names(cert.get()) ||
      !set_validity(cert.get()) || X509_set_pubkey(cert.get(), key) != 1 ||
      !add_extensions(cert.get(), hosts) || X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    error = failure("x509: certificate creation failed");
    return nullptr;
  }
  return cert;
}

template <typename T, typename Encode>
der_bytes to_der(const T* object, Encode encode) {
  unsigned char* data = nullptr;
  // Given a null pointer, the i2d functions allocate the buffer themselves; `holder` frees it
  // after the copy. A failed encoding yields an empty string, which GetRasKey treats as an error.
  int size = encode(object, &data);
  owned<unsigned char> holder(data);
  return size > 0 ? der_bytes(data, static_cast<size_t>(size)) : der_bytes();
}

// RFC 7468 framing: Base64 in lines of 64 characters, each line ended by a line feed.
std::string pem_encode(std::string_view label, const der_bytes& der) {
  std::string text = "-----BEGIN " + std::string(label) + "-----\n";
  // 64 characters plus the NUL that EVP_EncodeBlock appends.
  unsigned char line[65];
  // 48 bytes encode to exactly 64 characters, and as a multiple of 3 they need no padding, so only
  // the last line can carry any. 100 bytes give chunks of 48, 48 and 4, hence lines of 64, 64 and
  // 8 characters.
  for (size_t at = 0; at < der.size(); at += 48) {
    int chunk = static_cast<int>(std::min<size_t>(48, der.size() - at));
    int size = EVP_EncodeBlock(line, der.data() + at, chunk);
    text.append(reinterpret_cast<const char*>(line), static_cast<size_t>(size));
    text += '\n';
  }
  OPENSSL_cleanse(line, sizeof line);
  return text + "-----END " + std::string(label) + "-----\n";
}

// Write failures are not reported: the listener's loader is what notices a damaged file.
void write_all(int fd, std::string_view text) {
  // A descriptor of -1 from a failed open skips the loop. A short write drops the part already
  // written and goes round again; an interrupted one is simply retried.
  while (fd >= 0 && !text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again. The length stays the same.
void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
}
void wipe(der_bytes& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Both files are rewritten in place so that an existing inode, owner and cert.pem mode stay;
// key.pem is narrowed to its owner whatever its mode was.
void write_files(const std::string& cert_text, const std::string& key_text) {
  int cert_fd = ::open("cert.pem", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  write_all(cert_fd, cert_text);
  int key_fd = ::open("key.pem", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open applies only when the file is created. Narrowing an existing file
  // before the write keeps the new key from landing in a file others may open.
  if (key_fd >= 0) ::fchmod(key_fd, 0600);
  write_all(key_fd, key_text);
  if (key_fd >= 0) ::close(key_fd);
  if (cert_fd >= 0) ::close(cert_fd);
}

}  // namespace

std::optional<std::string> GetRasKey(int length, const std::vector<std::string>& hosts) {
  owned<ASN1_INTEGER> serial = draw_serial();
  std::string error;
  owned<EVP_PKEY> key = make_key(length, error);
  if (!key) return error;
  owned<X509> cert = make_certificate(serial.get(), key.get(), hosts, error);
  if (!cert) return error;
  der_bytes cert_der = to_der(cert.get(), i2d_X509);
  // For an RSA key this is the PKCS #1 RSAPrivateKey, not a PKCS #8 wrapping.
  der_bytes key_der = to_der(key.get(), i2d_PrivateKey);
  if (cert_der.empty() || key_der.empty()) {
    // The key may have been encoded even though the certificate was not.
    wipe(key_der);
    return failure("x509: encoding failed");
  }
  std::string key_text = pem_encode("PRIVATE KEY", key_der);
  wipe(key_der);
  write_files(pem_encode("CERTIFICATE", cert_der), key_text);
  wipe(key_text);
  return std::nullopt;
}

}  // namespace crt
