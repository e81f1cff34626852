#pragma once
// S3BackupCmd: copies one local file into an S3 bucket, or reports the fingerprint of the copy of
// a key file kept there. One object per file and operation.
//
// The object key is the local path as given, lexically normalised ("BACKUP/./log/x" becomes
// "BACKUP/log/x"; a leading "/" is dropped), so a backup folder "BACKUP" lands under "BACKUP/".
//
// The fingerprint is the one EC2 reports for key pairs it created: SHA-1 of the private key in
// PKCS#8 DER form, as lower-case hex pairs joined by ":". A stored copy that is missing or is no
// private key is an error that reaches the caller, never an empty fingerprint.
#include <map>
#include <optional>
#include <string>

#include "platform/aws/aws.hpp"

namespace vantorel_trialkit::bin::lib {

class S3BackupCmd {
 public:
  // `mode` is "." for uploads and absent for the fingerprint query; nothing else reads it.
  S3BackupCmd(platform::aws::Client s3_client, std::optional<std::string> mode, std::string bucket,
              std::string local_path);

  // Uploads the local file (PutObject); logs one line. Errors reach the caller.
  void uploadAFile() const;

  // {"fingerprint": "aa:bb:..."} of the stored copy of the key file.
  std::map<std::string, std::string> getS3KeyFileFingerprint() const;

  const std::string& object_key() const { return key_; }

 private:
  platform::aws::Client s3_;
  std::optional<std::string> mode_;
  std::string bucket_;
  std::string path_;
  std::string key_;
};

namespace s3 {

// The object key for a local path, as S3BackupCmd uses it.
std::string object_key_for(const std::string& local_path);

// EC2's fingerprint of a private key given as PEM text (RSA, ed25519, any PKCS#8-able key).
// Throws std::invalid_argument when the text holds no private key.
std::string private_key_fingerprint(const std::string& pem);

}  // namespace s3

}  // namespace vantorel_trialkit::bin::lib
