// S3BackupCmd against a moto bucket (requests through the signature gate).
#include "bin/lib/s3.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/aws/aws.hpp"
#include "tests/moto/moto_env.hpp"
#include "tests/support/helpers.hpp"

namespace fs = std::filesystem;
using vantorel_trialkit::bin::lib::S3BackupCmd;
namespace s3 = vantorel_trialkit::bin::lib::s3;

using vtk_test::command_output;

namespace {


// The cases cover a "." step, a doubled slash with a ".." that cancels the folder before it, and
// an absolute path that loses its leading slash.
TEST(S3KeyNames, LocalPathLexicallyNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"BACKUP/subnet.config", "BACKUP/subnet.config"},
      {"BACKUP/./log/vantorel_trialkit.log", "BACKUP/log/vantorel_trialkit.log"},
      {"BACKUP//a/../key.pem", "BACKUP/key.pem"},
      {"/abs/x", "abs/x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(s3::object_key_for(in), want) << in;
}

class S3BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtk_moto::reset();
    s3_.call("CreateBucket", {{"Bucket", "vtk-backup"}});
    // The process id keeps test processes running in the same working directory apart. The path is
    // relative, so the expected key can be written as dir_ plus the file name.
    dir_ = "vtk-s3-" + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    EXPECT_EQ(vtk_moto::gate_stats().failed, 0);
  }
  // Declared before s3_, so it is constructed before the client and destroyed after it.
  vtk_moto::Environment env_;
  platform::aws::Client s3_ = platform::aws::Session().client("s3");
  std::string dir_;
};

TEST_F(S3BackupTest, UploadsUnderTheNormalisedPathAndFingerprintsTheStoredKey) {
  // The "/./" makes the local path differ from the expected key, so an upload under the raw path
  // would fail the test.
  std::string key_path = dir_ + "/./vtk-key.pem";
  ASSERT_EQ(std::system(("openssl genrsa -out " + key_path + " 2048 2>/dev/null").c_str()), 0);
  // The openssl tool computes the expected value independently of the code under test, from the
  // same PKCS#8 DER form.
  std::string want = command_output("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + key_path + " | openssl sha1 -c");
  // The digest follows the last space of the output. Without a space, rfind gives npos and npos +
  // 1 is 0, so the whole text is kept.
  want = want.substr(want.rfind(' ') + 1);
  want.erase(want.find_last_not_of("\n") + 1);

  S3BackupCmd(s3_, ".", "vtk-backup", key_path).uploadAFile();
  auto listed = s3_.call("ListObjectsV2", {{"Bucket", "vtk-backup"}});
  ASSERT_EQ(listed["Contents"].size(), 1u);
  EXPECT_EQ(listed["Contents"][0]["Key"], dir_ + "/vtk-key.pem");

  auto fp = S3BackupCmd(s3_, std::nullopt, "vtk-backup", key_path).getS3KeyFileFingerprint();
  EXPECT_EQ(fp.at("fingerprint"), want);
  // 40 hex digits and 19 colons make 59.
  EXPECT_EQ(fp.at("fingerprint").size(), 59u);  // 20 bytes as "xx:" pairs
}

// Two failures are told apart by type: an absent object fails in the S3 request, a stored object
// without a key fails in the PEM parsing.
TEST_F(S3BackupTest, MissingOrUnreadableStoredCopiesAreErrors) {
  std::string path = dir_ + "/absent.pem";
  EXPECT_THROW(S3BackupCmd(s3_, std::nullopt, "vtk-backup", path).getS3KeyFileFingerprint(),
               platform::aws::ClientError);
  { std::ofstream(dir_ + "/junk.pem") << "not a key\n"; }
  // The upload does not look at the content, so this file is stored like a key would be.
  S3BackupCmd(s3_, ".", "vtk-backup", dir_ + "/junk.pem").uploadAFile();
  EXPECT_THROW(S3BackupCmd(s3_, std::nullopt, "vtk-backup", dir_ + "/junk.pem").getS3KeyFileFingerprint(),
               std::invalid_argument);
  // A local file that is missing is an error of the upload, and nothing is stored.
  EXPECT_ANY_THROW(S3BackupCmd(s3_, ".", "vtk-backup", dir_ + "/none").uploadAFile());
  // The one object is junk.pem; the failed upload added none.
  EXPECT_EQ(s3_.call("ListObjectsV2", {{"Bucket", "vtk-backup"}})["Contents"].size(), 1u);
}

}  // namespace
