#include "platform/aws/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace platform::aws::sigv4 {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
  return out;
}

namespace {

// SHA-256 of the concatenation of up to two parts into out (32 bytes). The one-shot and EVP
// interfaces of OpenSSL 3 dispatch through its provider layer on every call, which costs more
// than hashing a request; the direct SHA-256 functions (deprecated there, still present) do not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void sha256_raw(std::string_view a, std::string_view b, unsigned char* out) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, a.data(), a.size());
  if (!b.empty()) SHA256_Update(&ctx, b.data(), b.size());
  SHA256_Final(out, &ctx);
}

// HMAC-SHA256 with the key's padded blocks absorbed once: the signing key is reused for every
// request of a day, region and service.
struct HmacKey {
  SHA256_CTX inner, outer;
  void set(std::string_view key) {
    unsigned char k0[64] = {0};
    if (key.size() > 64) {
      sha256_raw(key, {}, k0);
    } else {
      std::memcpy(k0, key.data(), key.size());
    }
    unsigned char ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
      ipad[i] = static_cast<unsigned char>(k0[i] ^ 0x36);
      opad[i] = static_cast<unsigned char>(k0[i] ^ 0x5c);
    }
    SHA256_Init(&inner);
    SHA256_Update(&inner, ipad, 64);
    SHA256_Init(&outer);
    SHA256_Update(&outer, opad, 64);
  }
  std::string mac(std::string_view data) const {
    SHA256_CTX c = inner;
    unsigned char in[32], out[32];
    SHA256_Update(&c, data.data(), data.size());
    SHA256_Final(in, &c);
    c = outer;
    SHA256_Update(&c, in, 32);
    SHA256_Final(out, &c);
    return std::string(reinterpret_cast<const char*>(out), 32);
  }
};
#pragma GCC diagnostic pop

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  sha256_raw(data, {}, md);
  return hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // RFC 2104 over the fetched digest.
  unsigned char k0[64] = {0};
  if (key.size() > 64) {
    sha256_raw(key, {}, k0);
  } else {
    std::memcpy(k0, key.data(), key.size());
  }
  char ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(k0[i] ^ 0x36);
    opad[i] = static_cast<char>(k0[i] ^ 0x5c);
  }
  unsigned char inner[32], outer[32];
  sha256_raw(std::string_view(ipad, 64), data, inner);
  sha256_raw(std::string_view(opad, 64), std::string_view(reinterpret_cast<const char*>(inner), 32), outer);
  return std::string(reinterpret_cast<const char*>(outer), 32);
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string amz_date(double epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

namespace {

// Removes "." and ".." segments and empty segments between slashes, keeping a trailing slash.
std::string normalize_path(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A header value as SigV4 signs it: trimmed, and every run of white space inside (blanks, tabs and
// line breaks of a value folded over several lines) made one blank.
constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

std::string canonical_value(std::string_view v) {
  std::string out;
  bool blank = false;
  std::size_t b = v.find_first_not_of(kWhiteSpace);
  std::size_t e = v.find_last_not_of(kWhiteSpace);
  if (b == std::string_view::npos) return out;
  for (char c : v.substr(b, e - b + 1)) {
    if (kWhiteSpace.find(c) != std::string_view::npos) {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

Signature sign(const Request& request, const Key& key, std::string_view region,
               std::string_view service, std::string_view date_time, bool s3_path) {
  Signature sig;
  std::string cr;
  cr.reserve(512);
  cr += request.method;
  cr += '\n';
  cr += s3_path ? (request.path.empty() ? std::string("/") : request.path)
                : uri_encode(normalize_path(request.path), true);
  cr += '\n';

  std::vector<std::pair<std::string, std::string>> q;
  q.reserve(request.query.size());
  for (const auto& [k, v] : request.query) q.emplace_back(uri_encode(k), uri_encode(v));
  std::sort(q.begin(), q.end());
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (i) cr += '&';
    cr += q[i].first;
    cr += '=';
    cr += q[i].second;
  }
  cr += '\n';

  // Headers: lower-case names, sorted; repeated names joined with ",".
  std::vector<std::pair<std::string, std::string>> h;
  h.reserve(request.headers.size());
  for (const auto& [k, v] : request.headers) h.emplace_back(lower(k), canonical_value(v));
  std::stable_sort(h.begin(), h.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string signed_headers;
  for (std::size_t i = 0; i < h.size();) {
    std::size_t j = i;
    std::string value;
    while (j < h.size() && h[j].first == h[i].first) {
      if (j > i) value += ',';
      value += h[j].second;
      ++j;
    }
    cr += h[i].first;
    cr += ':';
    cr += value;
    cr += '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += h[i].first;
    i = j;
  }
  cr += '\n';
  cr += signed_headers;
  cr += '\n';
  cr += request.payload_hash;

  std::string date(date_time.substr(0, 8));
  std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string sts = "AWS4-HMAC-SHA256\n" + std::string(date_time) + "\n" + scope + "\n" + sha256_hex(cr);

  // The signing key depends on secret, date, region and service only: keep the last one per
  // thread.
  thread_local std::string cached_id;
  thread_local HmacKey cached_key;
  std::string id = key.secret_key + '\n' + date + '\n' + std::string(region) + '\n' + std::string(service);
  if (id != cached_id) {
    std::string k = hmac_sha256("AWS4" + key.secret_key, date);
    k = hmac_sha256(k, region);
    k = hmac_sha256(k, service);
    cached_key.set(hmac_sha256(k, "aws4_request"));
    cached_id = std::move(id);
  }
  sig.signature = hex(cached_key.mac(sts));
  sig.authorization = "AWS4-HMAC-SHA256 Credential=" + key.access_key + "/" + scope +
                      ", SignedHeaders=" + signed_headers + ", Signature=" + sig.signature;
  sig.signed_headers = std::move(signed_headers);
  sig.canonical_request = std::move(cr);
  sig.string_to_sign = std::move(sts);
  return sig;
}

}  // namespace platform::aws::sigv4
