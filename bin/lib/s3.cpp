/*
 * Derives the object key from the local path once, in the constructor, and uses it both to store
 * the file and to read it back, so the two operations meet only when given the same bucket and an
 * equivalent path. The fingerprint is computed from the bytes in the bucket; the local file is not
 * opened for it.
 */
#include "bin/lib/s3.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "platform/logging/logging.hpp"

namespace vantorel_trialkit::bin::lib {

namespace s3 {

// Works on the text alone: the file need not exist, symbolic links are not resolved, and a leading
// ".." stays in the key.
std::string object_key_for(const std::string& local_path) {
  std::string key = std::filesystem::path(local_path).lexically_normal().generic_string();
  while (!key.empty() && key.front() == '/') key.erase(0, 1);
  return key;
}

std::string private_key_fingerprint(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw std::runtime_error("out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) throw std::invalid_argument("the stored key file holds no private key");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key.get()),
                                                                              PKCS8_PRIV_KEY_INFO_free);
  if (!p8) throw std::invalid_argument("the stored private key has no PKCS#8 form");
  // A null pointer makes OpenSSL allocate the output buffer, which then has to be freed here.
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (len <= 0) throw std::invalid_argument("the stored private key has no PKCS#8 form");
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<std::size_t>(len), digest);
  // Wipes the buffer before releasing it, because it holds the private key unencrypted.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The high half of a byte goes first and zeros are kept: 0x0a gives "0a".
  for (unsigned char b : digest) {
    if (!out.empty()) out += ':';
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace s3

// key_ is built from path_, as local_path has already been moved from; this relies on path_ being
// declared before key_.
S3BackupCmd::S3BackupCmd(platform::aws::Client s3_client, std::optional<std::string> mode, std::string bucket,
                         std::string local_path)
    : s3_(std::move(s3_client)),
      mode_(std::move(mode)),
      bucket_(std::move(bucket)),
      path_(std::move(local_path)),
      key_(s3::object_key_for(path_)) {}

void S3BackupCmd::uploadAFile() const {
  s3_.upload_file(path_, bucket_, key_);
  platform::logging::getLogger("vantorel_trialkit.bin.lib.s3")
      .info("  Uploaded " + path_ + " to s3://" + bucket_ + "/" + key_);
}

std::map<std::string, std::string> S3BackupCmd::getS3KeyFileFingerprint() const {
  return {{"fingerprint", s3::private_key_fingerprint(s3_.get_object_bytes(bucket_, key_))}};
}

}  // namespace vantorel_trialkit::bin::lib
