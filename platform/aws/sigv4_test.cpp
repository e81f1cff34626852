// Signatures against the examples that AWS publishes for Signature Version 4; for the multi-line
// header case of its test suite, the signature that botocore's signer computes.
#include "platform/aws/sigv4.hpp"

#include <gtest/gtest.h>

namespace sigv4 = platform::aws::sigv4;

namespace {

struct Vector {
  const char* name;
  sigv4::Request request;
  sigv4::Key key;
  const char* region;
  const char* service;
  const char* date;
  bool s3;
  const char* canonical_request;
  const char* string_to_sign;
  const char* signature;
};

const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const sigv4::Key kIamKey{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
const sigv4::Key kS3Key{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

std::vector<Vector> vectors() {
  return {
      {"iam-list-users",
       {"GET", "/", {{"Version", "2010-05-08"}, {"Action", "ListUsers"}},
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"Host", "iam.amazonaws.com"},
         {"X-Amz-Date", "20150830T123600Z"}},
        kEmptyHash},
       kIamKey, "us-east-1", "iam", "20150830T123600Z", false,
       "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
       "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
       "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
       kIamKey, "us-east-1", "service", "20150830T123600Z", false,
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"X-Amz-Date", "20150830T123600Z"}, {"Host", "example.amazonaws.com"}}, kEmptyHash},
       kIamKey, "us-east-1", "service", "20150830T123600Z", false,
       "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
       "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
       "816cd5b414d056048ba4f7c5386d6e0533120fb1fcfa93762cf0fc39e2cf19e0",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      // A header value folded over three lines signs as one line with single blanks.
      {"get-header-value-multiline",
       {"GET", "/", {},
        {{"Host", "example.amazonaws.com"},
         {"My-Header1", "value1\n  value2\n     value3"},
         {"X-Amz-Date", "20150830T123600Z"}},
        kEmptyHash},
       kIamKey, "us-east-1", "service", "20150830T123600Z", false,
       "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1 value2 value3\nx-amz-date:20150830T123600Z\n\n"
       "host;my-header1;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
       "e99419459a677bc11de234014be3c4e72c1ea5b454ceb58b613061f5d7a162e8",
       "cfd34249e4b1c8d6b91ef74165d41a32e5fab3306300901bb65a51a73575eefd"},
      {"s3-get-object",
       {"GET", "/test.txt", {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash},
       kS3Key, "us-east-1", "s3", "20130524T000000Z", true,
       "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3-put-object",
       {"PUT", "/test%24file.text", {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", sigv4::sha256_hex("Welcome to Amazon S3.")},
         {"x-amz-date", "20130524T000000Z"}},
        sigv4::sha256_hex("Welcome to Amazon S3.")},
       kS3Key, "us-east-1", "s3", "20130524T000000Z", true,
       "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\nhost:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
       "x-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n"
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
  };
}

TEST(SigV4, PublishedExamples) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    auto sig = sigv4::sign(v.request, v.key, v.region, v.service, v.date, v.s3);
    EXPECT_EQ(sig.canonical_request, v.canonical_request);
    EXPECT_EQ(sig.string_to_sign, v.string_to_sign);
    EXPECT_EQ(sig.signature, v.signature);
    EXPECT_EQ(sig.authorization, "AWS4-HMAC-SHA256 Credential=" + v.key.access_key + "/" +
                                     std::string(v.date).substr(0, 8) + "/" + v.region + "/" +
                                     v.service + "/aws4_request, SignedHeaders=" +
                                     sig.signed_headers + ", Signature=" + v.signature);
  }
}

TEST(SigV4, CanonicalFormsOfPathQueryAndHeaders) {
  sigv4::Request r{"GET", "/a/./b/../c//d%20e", {{"b", "x y"}, {"a", "~*"}, {"a", "1"}},
                   {{"Host", "h"}, {"My-Header", "  two   blanks  "}, {"my-header", "\r\n\tagain \t\r\n  here\n"}},
                   "UNSIGNED-PAYLOAD"};
  auto sig = sigv4::sign(r, {"AK", "SK"}, "r", "s", "20200101T000000Z");
  // Non-S3 paths are normalised and encoded once more; query sorted by name then value.
  EXPECT_EQ(sig.canonical_request,
            "GET\n/a/c/d%2520e\na=1&a=~%2A&b=x%20y\nhost:h\nmy-header:two blanks,again here\n\n"
            "host;my-header\nUNSIGNED-PAYLOAD");
  // S3 keeps the path exactly as sent.
  auto s3 = sigv4::sign(r, {"AK", "SK"}, "r", "s3", "20200101T000000Z", true);
  EXPECT_EQ(s3.canonical_request.substr(0, s3.canonical_request.find('\n', 4)), "GET\n/a/./b/../c//d%20e");
}

TEST(SigV4, DateAndEncodingHelpers) {
  EXPECT_EQ(sigv4::amz_date(1440938160), "20150830T123600Z");
  EXPECT_EQ(sigv4::uri_encode("a b/c~-_.+="), "a%20b%2Fc~-_.%2B%3D");
  EXPECT_EQ(sigv4::uri_encode("dir/file name", true), "dir/file%20name");
  EXPECT_EQ(sigv4::sha256_hex(""), kEmptyHash);
}

}  // namespace
