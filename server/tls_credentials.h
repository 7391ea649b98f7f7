#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/ssl.h>

namespace rp::server {

// The certificate chain and private key the TLS listener serves, as OpenSSL objects.
struct tls_credentials {
  struct x509_free {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct pkey_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::vector<std::unique_ptr<X509, x509_free>> chain;  // the served certificate first
  std::unique_ptr<EVP_PKEY, pkey_free> key;
};

// Builds the credentials from the texts of a certificate file and a key file. On failure
// returns the error's text ("tls: failed to find any PEM data in certificate input", ...).
std::variant<tls_credentials, std::string> parse_key_pair(std::string_view cert_pem,
                                                          std::string_view key_pem);

// Reads both files whole, then parses them. A file that cannot be read gives "open <file>:
// <reason>".
std::variant<tls_credentials, std::string> load_key_pair(const std::string& cert_file,
                                                         const std::string& key_file);

}  // namespace rp::server
