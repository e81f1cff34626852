/*
 * Carries out one HTTP exchange over libcurl and turns the outcome into a Response or a typed
 * exception. request() checks its arguments, builds URL, body and header list, sets up the calling
 * thread's handle and runs the transfer, during which on_header, on_body and on_debug fill the
 * Response through a shared Transfer. A failed transfer ends in raise(), which picks the exception
 * type. RAII holders free the header list and remove an unfinished body file. Threads share the
 * default CA path, kept under a mutex, and the one-time libcurl initialisation.
 */
#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace platform::http {
namespace {

std::mutex g_ca_mu;
std::string g_default_ca;

void global_init() {
  // libcurl must be initialised before the first easy handle is made, so request() calls this
  // ahead of thread_handle(); threads that arrive meanwhile wait in call_once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One libcurl handle per thread, reset before each use; its connection cache survives the reset.
struct ThreadHandle {
  CURL* h = nullptr;
  ~ThreadHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

CURL* thread_handle() {
  thread_local ThreadHandle th;
  if (!th.h) {
    th.h = curl_easy_init();
    if (!th.h) throw HttpError("cannot create an HTTP client handle");
  } else {
    // The reset drops the previous request's options, among them a custom method, a CA path and
    // pointers into an ended frame, so request() must set again whatever it relies on.
    curl_easy_reset(th.h);
  }
  return th.h;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // The append copies the text. On failure it returns null and leaves the old list intact, so
    // list is assigned only after the check and the destructor still frees it.
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (!n) throw HttpError("out of memory building request headers");
    list = n;
  }
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool has_caller_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

// Parses the lines of a header block "NAME: value" into the list; a line that begins with a
// blank continues the previous value.
void add_header_line(Headers& headers, std::string_view line) {
  line = trim(line);
  if (line.empty()) return;
  // Splitting at the first colon keeps later ones in the value: "Host: h:8443" gives "Host" and
  // "h:8443".
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
}

// The callbacks' user pointer. Both members are borrowed from request(), whose frame outlives the
// transfer; a null file sends the body to Response::body.
struct Transfer {
  Response* resp = nullptr;
  FILE* file = nullptr;
};

// libcurl delivers one header line per call, line end included. A return value other than size * n
// would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer's headers are dropped.
    t->resp->headers.clear();
    t->resp->reason.clear();
    std::string_view rest = trim(line);
    size_t sp1 = rest.find(' ');
    if (sp1 != std::string_view::npos) {
      // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so the reason is the text from 13
      // on, "Not Found"; without a second blank it stays empty.
      size_t sp2 = rest.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) t->resp->reason = std::string(trim(rest.substr(sp2 + 1)));
    }
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !t->resp->headers.empty()) {
    std::string_view more = trim(line);
    if (!more.empty()) t->resp->headers.back().second += " " + std::string(more);
  } else {
    add_header_line(t->resp->headers, line);
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // With an item size of 1, fwrite returns the bytes written; a short count, as on a full disk,
  // makes libcurl stop with CURLE_WRITE_ERROR.
  if (t->file) return std::fwrite(data, 1, len, t->file);
  t->resp->body.append(data, len);
  return len;
}

// Fills Response::sent_headers from the header block libcurl reports as sent. Other debug data is
// dropped, and because this callback replaces libcurl's own output, nothing goes to stderr.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  auto* t = static_cast<Transfer*>(user);
  // Each block replaces the one before: when a CONNECT to a proxy goes ahead of the real request,
  // the later block is the one kept.
  t->resp->sent_headers.clear();
  std::string_view block(data, size);
  bool first = true;
  while (!block.empty()) {
    size_t eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
    if (first) {  // the request line
      // The request line must not reach add_header_line: a target such as "/a:b" holds a colon and
      // would pass for a header.
      first = false;
      continue;
    }
    add_header_line(t->resp->sent_headers, line);
  }
  return 0;
}

std::string ca_bundle_for(const Request& req) {
  if (!req.ca_bundle.empty()) return req.ca_bundle;
  {
    std::lock_guard<std::mutex> lock(g_ca_mu);
    if (!g_default_ca.empty()) return g_default_ca;
  }
  if (const char* env = std::getenv("CURL_CA_BUNDLE"); env && *env) return env;
  return {};
}

long to_ms(double seconds) { return seconds > 0 ? static_cast<long>(seconds * 1000.0 + 0.5) : 0L; }

// Raises the error for a failed transfer. The text is libcurl's wording followed by method, host
// and path; the query string and the body never appear in it.
[[noreturn]] void raise(CURLcode code, const char* errbuf, const Request& req, const std::string& query) {
  std::string text = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // libcurl's texts name hosts and ports, not URLs; cut a query out should one ever appear.
  if (!query.empty()) {
    // The guard against an empty query is needed: find("") matches at 0 every time, so this loop
    // would never end.
    for (size_t p; (p = text.find(query)) != std::string::npos;) text.erase(p, query.size());
  }
  std::string msg = text + " (" + req.method + " " + redact_url(req.url) + ")";
  // A handshake that broke off (CURLE_SSL_CONNECT_ERROR) counts as a lost connection, while a
  // refused certificate or unreadable CA file is a TlsError. Codes not listed become a plain
  // HttpError.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      throw ConnectionError(ConnectionError::Kind::NotReachable, msg);
    case CURLE_OPERATION_TIMEDOUT:
      throw ConnectionError(ConnectionError::Kind::TimedOut, msg);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      throw ConnectionError(ConnectionError::Kind::ConnectionLost, msg);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      throw TlsError(msg);
    default:
      throw HttpError(msg);
  }
}

// Owns the body file during a transfer. The destructor closes first, then removes the file unless
// keep is set, so an exception after the open leaves no partial file.
struct FileCloser {
  FILE* f = nullptr;
  std::string path;
  bool keep = false;
  ~FileCloser() {
    if (f) std::fclose(f);
    if (!keep && !path.empty()) std::remove(path.c_str());
  }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

nlohmann::ordered_json Response::json() const { return nlohmann::ordered_json::parse(body); }

std::string Response::to_string() const { return "<Response [" + std::to_string(status_code) + "]>"; }

std::ostream& operator<<(std::ostream& os, const Response& r) { return os << r.to_string(); }

std::string percent_encode(std::string_view text, bool space_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const Entries& entries) {
  std::string out;
  for (const auto& [k, v] : entries) {
    if (!v) continue;
    // Testing the output, not the position, keeps a skipped first entry from leaving a leading
    // '&'. An empty value is still sent, as "b=".
    if (!out.empty()) out += '&';
    out += percent_encode(k);
    out += '=';
    out += percent_encode(*v);
  }
  return out;
}

std::string redact_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t auth_start = sep + 3;
  size_t auth_end = url.find('/', auth_start);
  std::string_view authority = url.substr(auth_start, auth_end == std::string_view::npos ? std::string_view::npos : auth_end - auth_start);
  // The last '@' ends the user information, so a password that holds one is cut whole: "u:p@q@h"
  // leaves "h".
  size_t at = authority.rfind('@');
  std::string out(url.substr(0, auth_start));
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auth_end != std::string_view::npos) out += url.substr(auth_end);
  return out;
}

std::string set_default_ca_bundle(std::string path) {
  std::lock_guard<std::mutex> lock(g_ca_mu);
  std::swap(g_default_ca, path);
  return path;
}

Response request(const Request& req) {
  // Validate before anything touches the network.
  const std::string where = req.method + " " + redact_url(req.url);
  size_t sep = req.url.find("://");
  if (sep == std::string::npos) {
    throw HttpError("Invalid URL '" + redact_url(req.url) + "': No scheme supplied");
  }
  std::string scheme = req.url.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    throw HttpError("Invalid URL '" + redact_url(req.url) + "': scheme '" + scheme + "' is not http or https");
  }
  size_t host_start = sep + 3;
  if (host_start >= req.url.size() || std::string_view("/?#").find(req.url[host_start]) != std::string_view::npos) {
    throw HttpError("Invalid URL '" + redact_url(req.url) + "': No host supplied");
  }
  for (char c : req.url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 127) throw HttpError("Invalid URL '" + redact_url(req.url) + "': contains a blank or control character");
  }
  if (req.method.empty()) throw HttpError("empty HTTP method (" + where + ")");
  for (char c : req.method) {
    if (!is_token_char(c)) throw HttpError("invalid HTTP method (" + redact_url(req.url) + ")");
  }
  if (req.form && req.body) throw HttpError("a request takes a form or a raw body, not both (" + where + ")");
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !std::all_of(k.begin(), k.end(), is_token_char))
      throw HttpError("invalid header name '" + k + "' (" + where + ")");
    // A line break would start another header on the wire, and a NUL would cut the value short,
    // since libcurl gets the line as a C string.
    if (v.find_first_of("\r\n") != std::string::npos || v.find('\0') != std::string::npos)
      throw HttpError("header '" + k + "' holds a line break (" + where + ")");
  }

  // The URL: fragment dropped, encoded query entries appended to the URL's own query.
  std::string url = req.url.substr(0, req.url.find('#'));
  const std::string query = form_encode(req.query);
  if (!query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + query;

  std::string body;
  // Kept apart from body.empty(): a form or body that is present but empty still counts and is
  // announced with length 0.
  bool has_body = false;
  if (req.form) {
    body = form_encode(*req.form);
    has_body = true;
  } else if (req.body) {
    body = *req.body;
    has_body = true;
  }
  std::string method = req.method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool head = method == "HEAD";
  if (head && has_body) throw HttpError("a HEAD request takes no body (" + where + ")");
  if (!has_body && (method == "POST" || method == "PUT" || method == "PATCH")) has_body = true;  // Content-Length: 0

  global_init();
  CURL* h = thread_handle();
  Response resp;
  Transfer t{&resp, nullptr};
  FileCloser out;
  // Opened only after the argument checks, so a request they refuse does not truncate an existing
  // file.
  if (!req.body_file.empty()) {
    out.f = std::fopen(req.body_file.c_str(), "wb");
    if (!out.f) throw HttpError("cannot open " + req.body_file + " for the answer's body (" + where + ")");
    // Set only after a successful open, so a failed one removes nothing.
    out.path = req.body_file;
    t.file = out.f;
  }

  HeaderList hl;
  // "Name;" is libcurl's notation for a header with an empty value. "Name:" with nothing after it
  // suppresses the header instead, which is how Expect, Accept and Content-Type are held back
  // below.
  for (const auto& [k, v] : req.headers) hl.add(v.empty() ? k + ";" : k + ": " + v);
  hl.add("Expect:");
  if (!has_caller_header(req.headers, "Accept")) hl.add("Accept:");
  // libcurl adds the form type to a POST body by itself, so a raw body without content_type needs
  // the suppressing entry.
  if (has_body && !has_caller_header(req.headers, "Content-Type")) {
    if (req.form)
      hl.add("Content-Type: application/x-www-form-urlencoded");
    else if (req.body && !req.content_type.empty())
      hl.add("Content-Type: " + req.content_type);
    else
      hl.add("Content-Type:");
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Without this libcurl may time out name lookups with signals, which does not work with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(req.connect_timeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(req.timeout));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = ca_bundle_for(req);
  if (!ca.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // only the named bundle
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  // libcurl calls the debug callback only in verbose mode, so sent_headers depends on this.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);

  if (head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must live until the transfer ends; the
    // explicit size below allows NUL bytes in it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Only the method word is replaced; the POST handling still sends the body, which is how a GET
    // can carry a form.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // The handle is reused by this thread's next request: drop pointers into this frame.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // Comes before raise(), whose text would not name the file.
  if (rc == CURLE_WRITE_ERROR && t.file) {
    throw HttpError("cannot write the answer's body to " + req.body_file + " (" + where + ")");
  }
  if (rc != CURLE_OK) raise(rc, errbuf, req, query);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status_code = static_cast<int>(status);
  if (out.f) {
    // ferror needs an open stream, so it is read before fclose, which may itself still report a
    // failed late write.
    int bad = std::fflush(out.f) != 0 || std::ferror(out.f);
    int closed = std::fclose(out.f);
    out.f = nullptr;
    if (bad || closed != 0) throw HttpError("cannot write the answer's body to " + req.body_file + " (" + where + ")");
    out.keep = true;
  }
  return resp;
}

}  // namespace platform::http
