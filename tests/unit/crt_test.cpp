/*
 * Checks the certificate and key that crt::GetRasKey writes to cert.pem and key.pem in the working
 * directory. The helpers read the files back in layers: the PEM framing first, then the DER body
 * through OpenSSL, then single fields for the tests to compare. The paths are relative, so calls
 * and helpers depend on the fixture having changed directory first. The tests also pin what is
 * reported: a failed key generation comes back as an error text, while a file that cannot be
 * written gives nullopt and shows only when load_key_pair reads the pair.
 */
#include "cmd/reverse_proxy/crt/index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "server/tls_credentials.h"

namespace {

// One overload per OpenSSL type lets a single deleter serve `owned` for them all; unique_ptr does
// not call it for null.
struct openssl_free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <typename T>
using owned = std::unique_ptr<T, openssl_free>;

// A file that cannot be opened reads as an empty string, so tests that care whether a file exists
// check that separately.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // mode changes. The chmod sets the exact mode, whatever the creation mask took away.
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

struct stat stat_of(const std::string& path) {
  // Starts zeroed, so a failed stat returns defined values beside the reported failure.
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info;
}

// The DER of the only block in `text`, after checking the line framing by hand and the Base64
// with the library's own PEM reader.
testing::AssertionResult single_block(const std::string& text, const std::string& label,
                                      std::string& der) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  // The shortest block has three lines: BEGIN, one line of body and END. getline hides whether the
  // last line ended in a newline, so that is checked on the text itself.
  if (text.empty() || text.back() != '\n' || lines.size() < 3) {
    return testing::AssertionFailure() << "not a block: " << text;
  }
  if (lines.front() != "-----BEGIN " + label + "-----" ||
      lines.back() != "-----END " + label + "-----") {
    return testing::AssertionFailure() << "labels: " << lines.front() << " / " << lines.back();
  }
  // Body lines hold exactly 64 characters except the last, which holds 1 to 64: 100 characters
  // must come as 64 and 36. This also rules out a second block, whose inner END and BEGIN lines
  // would count as body lines of the wrong length.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    bool last = i + 2 == lines.size();
    if (last ? lines[i].empty() || lines[i].size() > 64 : lines[i].size() != 64) {
      return testing::AssertionFailure() << "line " << i << " has " << lines[i].size();
    }
  }
  owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) {
    return testing::AssertionFailure() << "PEM reader rejects the block";
  }
  der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  // Looked at before the buffers are freed, but judged after, so that a block with headers leaks
  // nothing.
  bool headers = header[0] != '\0';
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (headers) return testing::AssertionFailure() << "block has headers";
  return testing::AssertionSuccess();
}

const unsigned char* bytes_of(const std::string& der) {
  return reinterpret_cast<const unsigned char*>(der.data());
}

owned<X509> read_certificate() {
  std::string der;
  EXPECT_TRUE(single_block(read_file("cert.pem"), "CERTIFICATE", der));
  // The d2i functions move the pointer they are given past what they read, so they get a local
  // one.
  const unsigned char* at = bytes_of(der);
  owned<X509> cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  EXPECT_TRUE(cert);
  return cert;
}

// Strictly the PKCS #1 RSAPrivateKey structure; a PKCS #8 wrapping does not decode here.
owned<EVP_PKEY> decode_pkcs1(const std::string& der) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const unsigned char* at = bytes_of(der);
  size_t left = der.size();
  // Bytes left over after the key count as a failure, so the body must be the key structure and
  // nothing else.
  bool decoded = OSSL_DECODER_from_data(ctx, &at, &left) == 1 && left == 0;
  OSSL_DECODER_CTX_free(ctx);
  // Takes ownership before the verdict: a key that decoded but had bytes after it is freed by the
  // reset.
  owned<EVP_PKEY> result(key);
  if (!decoded) result.reset();
  return result;
}

// Pins an unusual pair: the label is "PRIVATE KEY", which normally announces PKCS #8, but the body
// must be PKCS #1. Hence both checks, that the one form fails to decode and that the other
// succeeds. The second starts again from `der`, so it does not matter where the first left `at`.
owned<EVP_PKEY> read_key() {
  std::string der;
  EXPECT_TRUE(single_block(read_file("key.pem"), "PRIVATE KEY", der));
  const unsigned char* at = bytes_of(der);
  EXPECT_FALSE(owned<PKCS8_PRIV_KEY_INFO>(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size()))))
      << "key body is PKCS #8";
  owned<EVP_PKEY> key = decode_pkcs1(der);
  EXPECT_TRUE(key) << "key body is not PKCS #1";
  return key;
}

// Keeps certificate order, so comparing the result checks the order as well as the identifiers and
// critical flags.
std::vector<std::pair<std::string, bool>> extensions(X509* cert) {
  std::vector<std::pair<std::string, bool>> found;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    char oid[64];
    // The final 1 asks for the dotted number even where OpenSSL knows a name for the object.
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
    found.emplace_back(oid, X509_EXTENSION_get_critical(ext) == 1);
  }
  return found;
}

// Gives the raw DER inside the extension, or an empty string when the certificate has none. The -1
// starts the search at the first extension.
std::string extension_value(X509* cert, int nid) {
  int index = X509_get_ext_by_NID(cert, nid, -1);
  if (index < 0) return "";
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

// Each alternative name as its type and raw bytes, in certificate order.
std::vector<std::pair<int, std::string>> alt_names(X509* cert) {
  // The decoded list is a new object that the caller must free. It is null when the extension is
  // missing, and the loop condition then leaves the result empty.
  owned<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  std::vector<std::pair<int, std::string>> found;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    int type = 0;
    // Right for DNS names and IP addresses, whose values are ASN.1 strings; a directory name, for
    // one, would not fit this cast.
    auto* value = static_cast<ASN1_STRING*>(
        GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names.get(), i), &type));
    found.emplace_back(type,
                       std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                   static_cast<size_t>(ASN1_STRING_length(value))));
  }
  return found;
}

std::time_t seconds_of(const ASN1_TIME* time) {
  std::tm parts{};
  EXPECT_EQ(ASN1_TIME_to_tm(time, &parts), 1);
  // The parts are in UTC, so timegm is needed; mktime would shift them by the local time zone.
  return timegm(&parts);
}

std::string serial_of(X509* cert) {
  owned<BIGNUM> value(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  // The text is allocated by OpenSSL, so it is copied out and released with OPENSSL_free.
  char* hex = BN_bn2hex(value.get());
  std::string text = hex;
  OPENSSL_free(hex);
  return text;
}

// Each test runs in a fresh empty working directory with the common file-creation mask.
class Crt : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char dir[] = "/tmp/crt_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    previous_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    // The mask and the working directory belong to the whole process, so the old values are kept
    // for TearDown, and these tests cannot share a process in parallel.
    previous_mask_ = umask(022);
  }
  void TearDown() override {
    umask(previous_mask_);
    std::filesystem::current_path(previous_dir_);
    // A test may have made the directory read-only, and its files could not be removed then.
    chmod(dir_.c_str(), 0700);
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::filesystem::path previous_dir_;
  mode_t previous_mask_ = 0;
};

TEST_F(Crt, WritesSelfSignedCertificateForStartUpHosts) {
  // The clock is read on both sides of the call, so the moment the certificate was made lies
  // between `before` and `after`. The validity checks below use the two as bounds, as the exact
  // second is unknown.
  std::time_t before = std::time(nullptr);
  ASSERT_EQ(crt::GetRasKey(2048, {"localhost", "127.0.0.1"}), std::nullopt);
  std::time_t after = std::time(nullptr);
  owned<X509> cert = read_certificate();
  owned<EVP_PKEY> key = read_key();
  ASSERT_TRUE(cert && key);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  owned<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 128);

  X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 3);
  const int expected_nids[] = {NID_organizationName, NID_organizationalUnitName, NID_commonName};
  for (int i = 0; i < 3; ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expected_nids[i]);
    // OpenSSL numbers the RDN each entry belongs to. Numbers 0, 1, 2 mean that each entry has its
    // own; two entries in one RDN would show the same number.
    EXPECT_EQ(X509_NAME_ENTRY_set(entry), i) << "entries share an RDN";
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_PRINTABLESTRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value))),
              "localhost");
  }
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), subject), 0);

  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_UTCTIME);
  std::time_t not_before = seconds_of(X509_get0_notBefore(cert.get()));
  std::time_t not_after = seconds_of(X509_get0_notAfter(cert.get()));
  // Validity starts an hour before the call and ends 24 hours after it. If the call fell between
  // seconds 10000 and 10002, the start must lie between 6400 and 6402.
  EXPECT_GE(not_before, before - 3600);
  EXPECT_LE(not_before, after - 3600);
  EXPECT_GE(not_after, before + 24 * 3600);
  EXPECT_LE(not_after, after + 24 * 3600);

  const std::vector<std::pair<std::string, bool>> expected_extensions = {
      {"2.5.29.15", true}, {"2.5.29.37", false}, {"2.5.29.17", false}};
  EXPECT_EQ(extensions(cert.get()), expected_extensions);
  // BIT STRING with five unused bits: digitalSignature and keyEncipherment only.
  EXPECT_EQ(extension_value(cert.get(), NID_key_usage), std::string("\x03\x02\x05\xa0", 4));
  EXPECT_EQ(extension_value(cert.get(), NID_ext_key_usage),
            std::string("\x30\x0a\x06\x08\x2b\x06\x01\x05\x05\x07\x03\x01", 12));
  // The address has its length spelled out because it contains zero bytes, which would end a plain
  // C string after the first byte.
  const std::vector<std::pair<int, std::string>> expected_names = {
      {GEN_DNS, "localhost"}, {GEN_IPADD, std::string("\x7f\x00\x00\x01", 4)}};
  EXPECT_EQ(alt_names(cert.get()), expected_names);

  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(nullptr, &algorithm, cert.get());
  int parameter_type = 0;
  X509_ALGOR_get0(nullptr, &parameter_type, nullptr, algorithm);
  // The algorithm must carry an explicit NULL parameter; leaving the parameter out would be a
  // different encoding.
  EXPECT_EQ(parameter_type, V_ASN1_NULL);
  // The signature is checked with the certificate's own public key, which proves it self-signed;
  // equal issuer and subject names alone would not. The comparison after it ties the key file to
  // the certificate.
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
}

TEST_F(Crt, KeyIsTwoPrimeRsaOfRequestedLength) {
  ASSERT_EQ(crt::GetRasKey(2048, {"localhost"}), std::nullopt);
  owned<EVP_PKEY> key = read_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  // OpenSSL allocates the number when handed a null pointer, and the caller frees it.
  BIGNUM* exponent = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
  EXPECT_TRUE(BN_is_word(exponent, 65537));
  BN_free(exponent);
  BIGNUM* third_prime = nullptr;
  // A key of two primes has no third factor to return, so the call gives 0 and leaves the pointer
  // null, which BN_free accepts.
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &third_prime), 0);
  BN_free(third_prime);
}

// A host that is an IP address as a whole becomes an address entry of 4 or 16 bytes. Anything else
// becomes a DNS name unchanged, even with spaces in it or with an address as its beginning.
TEST_F(Crt, HostsBecomeAltNamesInOrder) {
  const struct {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<std::pair<int, std::string>> names;
  } cases[] = {
      {"IPv6 loopback", {"::1"}, {{GEN_IPADD, std::string(15, '\0') + '\x01'}}},
      {"names kept as given",
       {"example.test", "bad name !", "10.1.2.3"},
       {{GEN_DNS, "example.test"}, {GEN_DNS, "bad name !"}, {GEN_IPADD, "\x0a\x01\x02\x03"}}},
      {"address-like name", {"127.0.0.1.example"}, {{GEN_DNS, "127.0.0.1.example"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(crt::GetRasKey(1024, c.hosts), std::nullopt);
    owned<X509> cert = read_certificate();
    ASSERT_TRUE(cert);
    EXPECT_EQ(alt_names(cert.get()), c.names);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 1024);
  }
}

// With no hosts the extension must be missing altogether, not present with an empty list.
TEST_F(Crt, EmptyHostListLeavesOutAltNames) {
  ASSERT_EQ(crt::GetRasKey(1024, {}), std::nullopt);
  owned<X509> cert = read_certificate();
  ASSERT_TRUE(cert);
  const std::vector<std::pair<std::string, bool>> expected = {{"2.5.29.15", true},
                                                              {"2.5.29.37", false}};
  EXPECT_EQ(extensions(cert.get()), expected);
}

TEST_F(Crt, EveryCallMakesNewSerialAndKey) {
  ASSERT_EQ(crt::GetRasKey(1024, {"localhost"}), std::nullopt);
  // The first pair must be read into memory here, because the next call overwrites both files.
  owned<X509> first_cert = read_certificate();
  owned<EVP_PKEY> first_key = read_key();
  ASSERT_EQ(crt::GetRasKey(1024, {"localhost"}), std::nullopt);
  owned<X509> second_cert = read_certificate();
  owned<EVP_PKEY> second_key = read_key();
  ASSERT_TRUE(first_cert && first_key && second_cert && second_key);
  EXPECT_NE(serial_of(first_cert.get()), serial_of(second_cert.get()));
  // EVP_PKEY_eq gives 1 only for equal keys and may give a negative number when it cannot compare,
  // so the test rules out 1 and does not ask for 0.
  EXPECT_NE(EVP_PKEY_eq(first_key.get(), second_key.get()), 1);
}

TEST_F(Crt, NewFilesGetModesLessCreationMask) {
  for (mode_t mask : {022, 077, 0}) {
    SCOPED_TRACE(mask);
    // The files must be new in each round, because a creation mode has no effect on a file that
    // exists.
    std::filesystem::remove("cert.pem");
    std::filesystem::remove("key.pem");
    umask(mask);
    ASSERT_EQ(crt::GetRasKey(1024, {"localhost"}), std::nullopt);
    // Creation asks for 0666 and 0600, and the mask takes bits away: 022 gives 0644 and 0600, 077
    // gives 0600 for both, and 0 leaves 0666 and 0600.
    EXPECT_EQ(stat_of("cert.pem").st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(stat_of("key.pem").st_mode & 07777, 0600 & ~mask);
  }
}

TEST_F(Crt, ExistingFilesAreTruncatedInPlace) {
  // The old content is longer than the new, so without truncation its tail would remain and
  // single_block would refuse the file.
  write_file("cert.pem", std::string(20000, 'c'), 0640);
  write_file("key.pem", std::string(20000, 'k'), 0644);
  ino_t cert_inode = stat_of("cert.pem").st_ino;
  ino_t key_inode = stat_of("key.pem").st_ino;
  ASSERT_EQ(crt::GetRasKey(1024, {"localhost"}), std::nullopt);

  struct stat cert_info = stat_of("cert.pem");
  struct stat key_info = stat_of("key.pem");
  // The same inode shows that the file was written in place and not replaced by a rename, so links
  // to it keep working.
  EXPECT_EQ(cert_info.st_ino, cert_inode);
  EXPECT_EQ(key_info.st_ino, key_inode);
  // The modes are treated differently: the certificate file keeps the 0640 it had, while the key
  // file is narrowed from 0644 to 0600.
  EXPECT_EQ(cert_info.st_mode & 07777, 0640u);
  EXPECT_EQ(key_info.st_mode & 07777, 0600u);
  owned<X509> cert = read_certificate();
  owned<EVP_PKEY> key = read_key();
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
}

// A directory in place of a file cannot be opened for writing even by root.
TEST_F(Crt, UnopenableFileIsNotReported) {
  // One file being blocked must not keep the other from being written, in either direction. The
  // call still gives nullopt, and the trouble first appears as the error of loading the pair.
  const struct {
    const char* blocked;
    const char* written;
    const char* load_error;
  } cases[] = {
      {"key.pem", "cert.pem", "read key.pem: is a directory"},
      {"cert.pem", "key.pem", "read cert.pem: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    // The previous round left a directory under one of these names, which needs remove_all and
    // would otherwise block the wrong file.
    std::filesystem::remove_all("cert.pem");
    std::filesystem::remove_all("key.pem");
    std::filesystem::create_directory(c.blocked);
    ASSERT_EQ(crt::GetRasKey(1024, {"localhost"}), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(c.blocked));
    EXPECT_TRUE(std::filesystem::is_regular_file(c.written));
    EXPECT_FALSE(read_file(c.written).empty());
    auto loaded = rp::server::load_key_pair("cert.pem", "key.pem");
    // Index 1 of the result holds the error text.
    ASSERT_EQ(loaded.index(), 1u);
    EXPECT_EQ(std::get<1>(loaded), c.load_error);
  }
}

// Root ignores file modes, so these two run only for other users.
TEST_F(Crt, ReadOnlyKeyFileKeepsOldKey) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
  ASSERT_EQ(crt::GetRasKey(1024, {"localhost"}), std::nullopt);
  std::string old_key = read_file("key.pem");
  // Only the key is protected, so the second call renews the certificate and leaves the old key.
  // The two files no longer belong together, and that is what loading them reports.
  ASSERT_EQ(chmod("key.pem", 0400), 0);
  ASSERT_EQ(crt::GetRasKey(1024, {"localhost"}), std::nullopt);
  EXPECT_EQ(read_file("key.pem"), old_key);
  auto loaded = rp::server::load_key_pair("cert.pem", "key.pem");
  ASSERT_EQ(loaded.index(), 1u);
  EXPECT_EQ(std::get<1>(loaded), "tls: private key does not match public key");
}

TEST_F(Crt, UnwritableDirectoryWritesNothing) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write into a read-only directory";
  // Mode 0500 still lets the directory be entered and read but allows no new names in it. TearDown
  // gives the write bit back.
  ASSERT_EQ(chmod(".", 0500), 0);
  EXPECT_EQ(crt::GetRasKey(1024, {"localhost"}), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists("cert.pem"));
  EXPECT_FALSE(std::filesystem::exists("key.pem"));
  auto loaded = rp::server::load_key_pair("cert.pem", "key.pem");
  ASSERT_EQ(loaded.index(), 1u);
  // With both files missing, the error names the certificate, which is read first.
  EXPECT_EQ(std::get<1>(loaded), "open cert.pem: no such file or directory");
}

TEST_F(Crt, KeyGenerationFailureLeavesFilesUntouched) {
  write_file("cert.pem", "old certificate", 0644);
  write_file("key.pem", "old key", 0644);
  // 128 bits is below the shortest RSA key that OpenSSL will generate, so the call fails before it
  // has anything to write.
  std::optional<std::string> error = crt::GetRasKey(128, {"localhost"});
  ASSERT_TRUE(error);
  // rfind from position 0 tests the beginning only, leaving the rest of the message free to vary.
  EXPECT_EQ(error->rfind("rsa: key generation failed", 0), 0u) << *error;
  EXPECT_EQ(read_file("cert.pem"), "old certificate");
  EXPECT_EQ(read_file("key.pem"), "old key");
  // The mode is still 0644, though a successful call would have narrowed it to 0600: the key must
  // be made before either file is touched, so a failure cannot destroy a working pair.
  EXPECT_EQ(stat_of("key.pem").st_mode & 07777, 0644u);
}

}  // namespace
