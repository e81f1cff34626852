/*
 * Every request is answered by one handler on the loopback server, which checks the token path
 * first, then the method, the session token and the document path. The handler captures copies of
 * the mode and the serialised document, so changing either member has no effect until install()
 * builds a new handler.
 */
#include "tests/fakes/metadata_fake.hpp"

namespace tests::fakes {

MetadataFake::MetadataFake(Mode mode)
    : mode_(mode),
      document_({{"accountId", "123456789012"},
                 {"architecture", "x86_64"},
                 {"availabilityZone", "us-east-1a"},
                 {"instanceId", "i-0123456789abcdef0"},
                 {"region", "us-east-1"}}) {
  install();
}

void MetadataFake::set_mode(Mode mode) {
  mode_ = mode;
  install();
}

void MetadataFake::set_document(nlohmann::ordered_json document) {
  document_ = std::move(document);
  install();
}

void MetadataFake::install() {
  const Mode mode = mode_;
  const std::string doc = document_.dump();
  server_.set_handler([mode, doc](const RecordedRequest& r) {
    if (r.path == "/latest/api/token") {
      if (r.method != "PUT") return Reply::with_status(405);
      if (mode == Mode::TokenUnsupported) return Reply::with_status(403);
      if (!r.header("x-aws-ec2-metadata-token-ttl-seconds")) return Reply::with_status(400);
      return Reply::with_status(200, kToken);
    }
    if (r.method != "GET") return Reply::with_status(405);
    // A missing header counts as an empty token and gets 401, and so does an unknown path
    // requested without the token.
    if (mode == Mode::TokenRequired && r.header("x-aws-ec2-metadata-token").value_or("") != kToken) {
      return Reply::with_status(401);
    }
    if (r.path == kDocumentPath && mode != Mode::NotFound) return Reply::json(200, doc);
    return Reply::with_status(404, "Not Found");
  });
}

}  // namespace tests::fakes
