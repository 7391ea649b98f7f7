#include "server/tls_credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cmd/reverse_proxy/crt/index.h"

namespace {

using rp::server::tls_credentials;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string pem(const std::string& label, const std::string& der) {
  std::string text = "-----BEGIN " + label + "-----\n";
  for (size_t at = 0; at < der.size(); at += 48) {
    unsigned char line[65];
    int chunk = static_cast<int>(std::min<size_t>(48, der.size() - at));
    int size =
        EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(der.data()) + at, chunk);
    text.append(reinterpret_cast<const char*>(line), static_cast<size_t>(size)) += '\n';
  }
  return text + "-----END " + label + "-----\n";
}

// The body of the first block, as the library's own PEM reader sees it.
std::string der_of(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  EXPECT_EQ(PEM_read_bio(bio, &name, &header, &data, &size), 1);
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return der;
}

template <typename T, typename Encode>
std::string to_der(T* object, Encode encode) {
  unsigned char* data = nullptr;
  int size = encode(object, &data);
  EXPECT_GT(size, 0);
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  OPENSSL_free(data);
  return der;
}

std::string self_signed_der(EVP_PKEY* key) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME_add_entry_by_NID(X509_get_subject_name(cert), NID_commonName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ec"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  std::string der = to_der(cert, i2d_X509);
  X509_free(cert);
  return der;
}

std::string pkcs8_der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  std::string der = to_der(info, i2d_PKCS8_PRIV_KEY_INFO);
  PKCS8_PRIV_KEY_INFO_free(info);
  return der;
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Two runs of the certificate provisioning and an EC pair made here, shared by all cases.
struct material {
  std::string cert, key, other_key;
  std::string cert_der, rsa_pkcs8_der, rsa_pkcs1_der;
  std::string ec_cert, ec_cert_der, ec_sec1_der, ec_pkcs8_der;
};

void provision(std::string& cert, std::string& key) {
  ASSERT_EQ(crt::GetRasKey(2048, {"localhost", "127.0.0.1"}), std::nullopt);
  cert = read_file("cert.pem");
  key = read_file("key.pem");
}

material make_material() {
  material m;
  char dir[] = "/tmp/tls_credentials_test.XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  provision(m.cert, m.key);
  std::string unused;
  provision(unused, m.other_key);
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);

  m.cert_der = der_of(m.cert);
  m.rsa_pkcs1_der = der_of(m.key);
  const auto* at = reinterpret_cast<const unsigned char*>(m.rsa_pkcs1_der.data());
  EVP_PKEY* rsa =
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &at, static_cast<long>(m.rsa_pkcs1_der.size()));
  EXPECT_NE(rsa, nullptr);
  m.rsa_pkcs8_der = pkcs8_der(rsa);
  EVP_PKEY_free(rsa);

  EVP_PKEY* ec = EVP_EC_gen("P-256");
  m.ec_cert_der = self_signed_der(ec);
  m.ec_cert = pem("CERTIFICATE", m.ec_cert_der);
  m.ec_sec1_der = to_der(ec, i2d_PrivateKey);
  m.ec_pkcs8_der = pkcs8_der(ec);
  EVP_PKEY_free(ec);
  return m;
}

const material& shared() {
  static const material m = make_material();
  return m;
}

std::string der_of(X509* cert) {
  return to_der(cert, i2d_X509);
}

TEST(TlsCredentials, ParsesOrRejectsKeyPairs) {
  const material& m = shared();
  const std::string switched =
      "tls: failed to find certificate PEM data in certificate input, but did find a private "
      "key; PEM inputs may have been switched";
  const std::string no_cert_pem = "tls: failed to find any PEM data in certificate input";
  const std::string no_key_pem = "tls: failed to find any PEM data in key input";
  const std::string cert_skipped =
      "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
      "blocks of the following types: ";
  const std::string key_skipped =
      "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
      "skipping PEM blocks of the following types: ";
  const std::string mismatch = "tls: private key does not match public key";
  const std::string unparsable = "tls: failed to parse private key";
  const std::string malformed = "x509: malformed certificate";
  const std::string bad_block = "-----BEGIN CERTIFICATE-----\nAB=C\n-----END CERTIFICATE-----\n";

  const struct {
    const char* name;
    std::string cert;
    std::string key;
    std::string error;  // empty: accepted
    std::vector<std::string> chain_der;
  } cases[] = {
      {"pair as provisioned", m.cert, m.key, "", {m.cert_der}},
      {"inputs switched", m.key, m.cert, switched, {}},
      {"empty certificate input", "", m.key, no_cert_pem, {}},
      {"text without PEM", "hello\n", m.key, no_cert_pem, {}},
      {"begin line not at line start", " " + m.cert, m.key, no_cert_pem, {}},
      {"bad Base64 only", bad_block, m.key, no_cert_pem, {}},
      {"over-padded Base64",
       "-----BEGIN CERTIFICATE-----\nA===\n-----END CERTIFICATE-----\n",
       m.key,
       no_cert_pem,
       {}},
      {"end label differs",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n",
       m.key,
       no_cert_pem,
       {}},
      {"unterminated block before the certificate",
       "-----BEGIN CERTIFICATE-----\n" + m.cert,
       m.key,
       "",
       {m.cert_der}},
      {"malformed block skipped", bad_block + m.cert, m.key, "", {m.cert_der}},
      {"headers and CRLF lines",
       crlf("-----BEGIN CERTIFICATE-----\nComment: made here\n" + m.cert.substr(28)),
       crlf(m.key),
       "",
       {m.cert_der}},
      {"other labels only",
       pem("EC PARAMETERS", "x") + pem("RSA PRIVATE KEY", m.rsa_pkcs1_der),
       m.key,
       cert_skipped + "[EC PARAMETERS RSA PRIVATE KEY]",
       {}},
      {"one public key block", pem("PUBLIC KEY", "x"), m.key, cert_skipped + "[PUBLIC KEY]", {}},
      {"chain with extra blocks",
       m.key + m.cert + pem("EC PARAMETERS", "x") + m.ec_cert,
       m.key,
       "",
       {m.cert_der, m.ec_cert_der}},
      {"empty key input", m.cert, "", no_key_pem, {}},
      {"certificate as key",
       m.cert,
       m.cert,
       "tls: found a certificate rather than a key in the PEM for the private key",
       {}},
      {"two certificates as key",
       m.cert,
       m.cert + m.ec_cert,
       key_skipped + "[CERTIFICATE CERTIFICATE]",
       {}},
      {"key label without blank",
       m.cert,
       pem("XPRIVATE KEY", m.rsa_pkcs1_der),
       key_skipped + "[XPRIVATE KEY]",
       {}},
      {"certificate before the key", m.cert, m.cert + m.key, "", {m.cert_der}},
      {"blocks after the key ignored",
       m.cert,
       m.key + "-----BEGIN PRIVATE KEY-----\n",
       "",
       {m.cert_der}},
      {"RSA PRIVATE KEY label", m.cert, pem("RSA PRIVATE KEY", m.rsa_pkcs1_der), "", {m.cert_der}},
      {"PKCS #8 RSA key", m.cert, pem("PRIVATE KEY", m.rsa_pkcs8_der), "", {m.cert_der}},
      {"EC pair in SEC 1", m.ec_cert, pem("EC PRIVATE KEY", m.ec_sec1_der), "", {m.ec_cert_der}},
      {"EC pair in PKCS #8", m.ec_cert, pem("PRIVATE KEY", m.ec_pkcs8_der), "", {m.ec_cert_der}},
      {"malformed certificate", pem("CERTIFICATE", "hello"), m.key, malformed, {}},
      {"certificate with trailing byte",
       pem("CERTIFICATE", m.cert_der + '\0'),
       m.key,
       malformed,
       {}},
      {"malformed second certificate", m.cert + pem("CERTIFICATE", "hello"), m.key, malformed, {}},
      {"key PEM checked before certificate DER", pem("CERTIFICATE", "hello"), "", no_key_pem, {}},
      {"key body unparsable", m.cert, pem("PRIVATE KEY", "hello"), unparsable, {}},
      {"key with trailing byte",
       m.cert,
       pem("PRIVATE KEY", m.rsa_pkcs1_der + '\0'),
       unparsable,
       {}},
      {"encrypted key label taken", m.cert, pem("ENCRYPTED PRIVATE KEY", "hello"), unparsable, {}},
      {"key of another run", m.cert, m.other_key, mismatch, {}},
      {"EC key for RSA certificate", m.cert, pem("EC PRIVATE KEY", m.ec_sec1_der), mismatch, {}},
      {"RSA key for EC certificate", m.ec_cert, m.key, mismatch, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = rp::server::parse_key_pair(c.cert, c.key);
    if (!c.error.empty()) {
      ASSERT_EQ(result.index(), 1u);
      EXPECT_EQ(std::get<1>(result), c.error);
      continue;
    }
    ASSERT_EQ(result.index(), 0u) << std::get<1>(result);
    const tls_credentials& credentials = std::get<0>(result);
    std::vector<std::string> chain;
    for (const auto& cert : credentials.chain)
      chain.push_back(der_of(cert.get()));
    EXPECT_EQ(chain, c.chain_der);
    ASSERT_TRUE(credentials.key);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(credentials.chain.front().get()), credentials.key.get()),
              1);
  }
}

TEST(TlsCredentials, LoadsFilesOrNamesTheFailedOperation) {
  const material& m = shared();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tls_credentials_files." + std::to_string(getpid()));
  std::filesystem::create_directory(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  const std::string missing = (dir / "missing.pem").string();
  std::ofstream(cert) << m.cert;
  std::ofstream(key) << m.key;

  const struct {
    const char* name;
    std::string cert_file;
    std::string key_file;
    std::string error;
  } cases[] = {
      {"both readable", cert, key, ""},
      {"certificate missing", missing, key, "open " + missing + ": no such file or directory"},
      {"key missing", cert, missing, "open " + missing + ": no such file or directory"},
      {"certificate file first", missing, dir.string(),
       "open " + missing + ": no such file or directory"},
      {"directory as key", cert, dir.string(), "read " + dir.string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = rp::server::load_key_pair(c.cert_file, c.key_file);
    if (c.error.empty()) {
      ASSERT_EQ(result.index(), 0u) << std::get<1>(result);
      EXPECT_EQ(std::get<0>(result).chain.size(), 1u);
    } else {
      ASSERT_EQ(result.index(), 1u);
      EXPECT_EQ(std::get<1>(result), c.error);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
