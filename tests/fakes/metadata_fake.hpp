#pragma once
// Test helper: the EC2 instance-metadata service on loopback (plain HTTP, as on an instance).
//
// Modes:
//   TokenRequired    PUT /latest/api/token (with a TTL header) gives a session token; a read
//                    without that token in "x-aws-ec2-metadata-token" answers 401.
//   TokenUnsupported PUT answers 403 (a service without session tokens); reads need no token.
//   NotFound         the identity document answers 404 (no such document on this host).
// GET /latest/dynamic/instance-identity/document answers the document (set_document).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/http_server.hpp"

namespace tests::fakes {

class MetadataFake {
 public:
  enum class Mode { TokenRequired, TokenUnsupported, NotFound };
  static constexpr const char* kToken = "AQAEAFakeMetadataToken==";
  static constexpr const char* kDocumentPath = "/latest/dynamic/instance-identity/document";

  explicit MetadataFake(Mode mode = Mode::TokenRequired);
  MetadataFake(const MetadataFake&) = delete;
  MetadataFake& operator=(const MetadataFake&) = delete;

  std::string url() const { return server_.base_url(); }  // "http://127.0.0.1:PORT"
  void set_mode(Mode mode);
  void set_document(nlohmann::ordered_json document);
  const nlohmann::ordered_json& document() const { return document_; }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeHttpServer& server() { return server_; }

 private:
  void install();

  Mode mode_;
  nlohmann::ordered_json document_;
  FakeHttpServer server_;
};

}  // namespace tests::fakes
