/*
 * Translates between JSON values and the ec2, query, json and rest-xml wire formats, guided by the
 * service model. validate collects the problems in a caller's parameters, serialize turns
 * parameters into a WireRequest, and parse_success and parse_error read the answer back. The
 * conversions walk the shape tree and the value side by side, swapping SDK member names for wire
 * names or the reverse. serialize does little type checking of its own, so it depends on
 * parameters that validate accepts; a mismatch can surface there as a nlohmann::json exception. No
 * state is kept between calls.
 */
#include "platform/aws/protocols.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <stdexcept>

#include <pugixml.hpp>

#include "platform/aws/errors.hpp"
#include "platform/aws/sigv4.hpp"

namespace platform::aws::protocol {

using nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Small helpers

std::string base64_encode(std::string_view data) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three bytes, four characters each: 4 bytes give (4 + 2) / 3 * 4 =
  // 8 characters, padding included.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One byte is left over. "M" is 0x4D, whose upper six bits are 19 (T) and whose lower two,
  // followed by four zero bits, are 16 (Q), so the result is "TQ==". Two leftover bytes give three
  // characters and a single "=".
  if (i + 1 == data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Collects six bits per character and emits a byte as soon as eight are there. For "TQ==" the
// values 19 and 16 make twelve bits; the upper eight are "M" and the four left over are dropped.
// Padding and line breaks are skipped wherever they stand, so unpadded text decodes too. Old bits
// shifted out of the top of buf have been emitted already, so the unsigned overflow does no harm.
std::string base64_decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
    int v = val(c);
    if (v < 0) throw std::invalid_argument("invalid base64 text");
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

std::string iso8601(double epoch_seconds) {
  // floor, not truncation, keeps the fraction from going negative before 1970: -0.25 becomes
  // second -1 plus 750 ms, printed as 1969-12-31T23:59:59.750Z.
  double whole = std::floor(epoch_seconds);
  std::time_t t = static_cast<std::time_t>(whole);
  int millis = static_cast<int>(std::lround((epoch_seconds - whole) * 1000));
  // Rounding can reach a full second: 1.9996 leaves 999.6 ms, which rounds to 1000. Without the
  // carry the text would show a four-digit fraction.
  if (millis == 1000) {
    ++t;
    millis = 0;
  }
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Whole seconds are written without a fraction, so 0 gives 1970-01-01T00:00:00Z.
  if (millis) {
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", millis);
    out += ms;
  }
  return out + "Z";
}

namespace {

std::string number_text(const ordered_json& v) {
  if (v.is_number_integer()) {
    // Unsigned values take their own path because those above the signed 64-bit maximum would come
    // out negative through long long.
    return v.is_number_unsigned() ? std::to_string(v.get<unsigned long long>())
                                  : std::to_string(v.get<long long>());
  }
  char buf[64];
  // to_chars writes the shortest text that reads back as the same double, so 0.1 stays "0.1", and
  // it does not depend on the locale.
  auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
  return std::string(buf, r.ptr);
}

// The text form of a scalar for the form-based protocols and for headers.
std::string scalar_text(const Shape& shape, const ordered_json& v) {
  if (shape.type == "boolean") return v.get<bool>() ? "true" : "false";
  // A number is taken as epoch seconds and formatted; a string is taken to be in wire form already
  // and passes through unchanged.
  if (shape.type == "timestamp") return v.is_number() ? iso8601(v.get<double>()) : v.get<std::string>();
  if (shape.type == "blob") return base64_encode(v.get<std::string>());
  if (v.is_number()) return number_text(v);
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string type_name(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return "boolean";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "integer";
    case ordered_json::value_t::number_float: return "float";
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::array: return "list";
    case ordered_json::value_t::object: return "map";
    default: return "binary";
  }
}

std::string short_value(const ordered_json& v) {
  std::string s = v.is_string() ? v.get<std::string>() : v.dump();
  // Cuts long values to 77 bytes plus three dots, 80 in total, so that an error message does not
  // carry a whole document.
  if (s.size() > 80) s = s.substr(0, 77) + "...";
  return s;
}

// ---------------------------------------------------------------------------------------------
// Validation

void validate_value(const Shape& shape, const ordered_json& v, const std::string& path,
                    std::vector<std::string>& errors);

// Checks one structure: required names first, then the names given. Problems are appended to
// errors instead of thrown, so one run reports them together. A required key set to null counts as
// present here and is left for validate_value to reject by type.
void validate_structure(const Shape& shape, const ordered_json& v, const std::string& path,
                        std::vector<std::string>& errors) {
  const std::string where = path.empty() ? "input" : path;
  for (const auto& req : shape.required) {
    if (!v.contains(req)) {
      errors.push_back("Missing required parameter in " + where + ": \"" + req + "\"");
    }
  }
  for (const auto& [name, value] : v.items()) {
    const MemberRef* m = shape.find(name);
    if (!m) {
      std::string names;
      for (const auto& mm : shape.members) names += (names.empty() ? "" : ", ") + mm.name;
      errors.push_back("Unknown parameter in " + where + ": \"" + name + "\", must be one of: " + names);
      // An unknown name has no shape to check its value against, so the loop goes on to the next
      // key.
      continue;
    }
    // The path grows as the walk goes down and ends up in messages such as Filters[0].Name; at the
    // top level it is empty, which the messages show as "input".
    validate_value(*m->shape, value, path.empty() ? name : path + "." + name, errors);
  }
}

// Checks a value against its shape and recurses into containers. Each branch tests the JSON type
// first and leaves on a mismatch, because the accessors after it, such as get_ref and get, throw
// on a value of the wrong type.
void validate_value(const Shape& shape, const ordered_json& v, const std::string& path,
                    std::vector<std::string>& errors) {
  auto bad_type = [&](const std::string& valid) {
    errors.push_back("Invalid type for parameter " + path + ", value: " + short_value(v) +
                     ", type: " + type_name(v) + ", valid types: " + valid);
  };
  const std::string& t = shape.type;
  if (t == "structure") {
    if (!v.is_object()) return bad_type("map");
    validate_structure(shape, v, path, errors);
  } else if (t == "list") {
    if (!v.is_array()) return bad_type("list");
    if (shape.min && static_cast<long long>(v.size()) < *shape.min) {
      errors.push_back("Invalid length for parameter " + path + ", value: " + std::to_string(v.size()) +
                       ", valid min length: " + std::to_string(*shape.min));
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      validate_value(*shape.member.shape, v[i], path + "[" + std::to_string(i) + "]", errors);
    }
  } else if (t == "map") {
    if (!v.is_object()) return bad_type("map");
    for (const auto& [k, item] : v.items()) validate_value(*shape.value.shape, item, path + "." + k, errors);
  } else if (t == "string") {
    if (!v.is_string()) return bad_type("string");
    if (shape.min && static_cast<long long>(v.get_ref<const std::string&>().size()) < *shape.min) {
      errors.push_back("Invalid length for parameter " + path + ", value: " +
                       std::to_string(v.get_ref<const std::string&>().size()) +
                       ", valid min length: " + std::to_string(*shape.min));
    }
  } else if (t == "integer" || t == "long") {
    // Holds for signed and unsigned integers but not for floats, so 5 is accepted and 5.0 is
    // reported.
    if (!v.is_number_integer()) return bad_type("integer");
    if (shape.min && v.get<long long>() < *shape.min) {
      errors.push_back("Invalid value for parameter " + path + ", value: " + number_text(v) +
                       ", valid min value: " + std::to_string(*shape.min));
    }
  } else if (t == "boolean") {
    if (!v.is_boolean()) return bad_type("boolean");
  } else if (t == "double" || t == "float") {
    if (!v.is_number()) return bad_type("float");
  } else if (t == "timestamp") {
    if (!v.is_string() && !v.is_number()) return bad_type("timestamp");
  } else if (t == "blob") {
    // A blob is passed as raw bytes in a string; base64 is applied during serialization, so
    // callers must not encode it beforehand.
    if (!v.is_string()) return bad_type("bytes");
  }
}

// ---------------------------------------------------------------------------------------------
// ec2 and query serialization

std::string ec2_name(const MemberRef& m) {
  // The ec2 protocol names a member by its query name as it stands, else by its wire name with the
  // first letter raised (instanceId becomes InstanceId), else by its SDK name.
  if (!m.query_name.empty()) return m.query_name;
  if (!m.location_name.empty()) {
    std::string n = m.location_name;
    n[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[0])));
    return n;
  }
  return m.name;
}

void form_value(bool ec2, const Shape& shape, const ordered_json& v, const std::string& prefix,
                Pairs& out);

// Adds the form entries of a structure, calling form_value for member values, which calls back
// here for nested structures. Members are visited in model order, so the output does not depend on
// the order of the caller's keys. For ec2, a list member with the wire name Filter whose items
// have a Name gives Filter.1.Name, Filter.2.Name and so on.
void form_structure(bool ec2, const Shape& shape, const ordered_json& v, const std::string& prefix,
                    Pairs& out) {
  for (const auto& m : shape.members) {
    auto it = v.find(m.name);
    if (it == v.end()) continue;
    std::string name = ec2 ? ec2_name(m) : (m.location_name.empty() ? m.name : m.location_name);
    std::string p = prefix.empty() ? name : prefix + "." + name;
    // Handled here and not in form_value, because form_value receives the shape alone and cannot
    // see a flattened flag that is set on the member.
    if (!ec2 && m.shape->type == "list" && (m.flattened || m.shape->flattened)) {
      // A flattened list with a member name: the member's name replaces the last segment.
      const std::string& member = m.shape->member.location_name;
      if (!member.empty()) p = prefix.empty() ? member : prefix + "." + member;
      if (it->empty()) {
        out.emplace_back(p, "");
        continue;
      }
      for (std::size_t i = 0; i < it->size(); ++i) {
        // Wire indexes start at 1, while the paths in validation messages start at 0.
        form_value(ec2, *m.shape->member.shape, (*it)[i], p + "." + std::to_string(i + 1), out);
      }
      continue;
    }
    form_value(ec2, *m.shape, *it, p, out);
  }
}

void form_value(bool ec2, const Shape& shape, const ordered_json& v, const std::string& prefix,
                Pairs& out) {
  if (shape.type == "structure") {
    form_structure(ec2, shape, v, prefix, out);
  } else if (shape.type == "list") {
    if (v.empty()) {
      if (!ec2) out.emplace_back(prefix, "");  // the query protocol sends empty lists
      return;
    }
    std::string list_prefix = prefix;
    // Query lists get an extra segment between name and index: PolicyArns becomes
    // PolicyArns.member.1, or carries the list's own element name in place of "member". For ec2
    // the index follows the name directly.
    if (!ec2 && !shape.flattened) {
      list_prefix += "." + (shape.member.location_name.empty() ? std::string("member")
                                                               : shape.member.location_name);
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      form_value(ec2, *shape.member.shape, v[i], list_prefix + "." + std::to_string(i + 1), out);
    }
  } else if (shape.type == "map") {
    // A map becomes numbered pairs of entries. With the default names, Attributes holding a = b
    // gives Attributes.entry.1.key = a and Attributes.entry.1.value = b; a flattened map leaves
    // out ".entry". The value goes through form_value, so it may itself be a structure or a list.
    std::size_t i = 1;
    std::string base = shape.flattened ? prefix : prefix + ".entry";
    std::string kname = shape.key.location_name.empty() ? "key" : shape.key.location_name;
    std::string vname = shape.value.location_name.empty() ? "value" : shape.value.location_name;
    for (const auto& [k, item] : v.items()) {
      std::string p = base + "." + std::to_string(i++);
      out.emplace_back(p + "." + kname, k);
      form_value(ec2, *shape.value.shape, item, p + "." + vname, out);
    }
  } else {
    // Scalars end the recursion; by now the prefix is the complete parameter name.
    out.emplace_back(prefix, scalar_text(shape, v));
  }
}

// Joins the entries in the order given. The functions that fill the list put in raw text, and
// names and values are percent-encoded here, so encoding them earlier would do it twice.
std::string form_body(const Pairs& entries) {
  std::string body;
  for (const auto& [k, v] : entries) {
    if (!body.empty()) body += '&';
    body += sigv4::uri_encode(k);
    body += '=';
    body += sigv4::uri_encode(v);
  }
  return body;
}

// ---------------------------------------------------------------------------------------------
// json serialization

ordered_json json_value(const Shape& shape, const ordered_json& v) {
  // Copies a value while renaming structure members to their wire names. Keys unknown to the model
  // are left out, map keys are data and stay as they are, and an empty list or structure is still
  // written. Timestamps go out in the form the caller gave, number or string.
  if (shape.type == "structure") {
    ordered_json out = ordered_json::object();
    for (const auto& m : shape.members) {
      auto it = v.find(m.name);
      if (it == v.end()) continue;
      out[m.location_name.empty() ? m.name : m.location_name] = json_value(*m.shape, *it);
    }
    return out;
  }
  if (shape.type == "list") {
    ordered_json out = ordered_json::array();
    for (const auto& item : v) out.push_back(json_value(*shape.member.shape, item));
    return out;
  }
  if (shape.type == "map") {
    ordered_json out = ordered_json::object();
    for (const auto& [k, item] : v.items()) out[k] = json_value(*shape.value.shape, item);
    return out;
  }
  if (shape.type == "blob") return base64_encode(v.get<std::string>());
  if (shape.type == "timestamp" && v.is_string()) return v;
  return v;
}

// ---------------------------------------------------------------------------------------------
// rest-xml serialization

std::string xml_escape(const std::string& s) {
  std::string out;
  // One pass over the input, so the ampersand of an inserted entity is not escaped a second time.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Appends one element with its contents to out, so nested calls build a single string. The
// namespace is written on the outermost element alone, since the recursive calls leave ns at its
// default.
void xml_write(const Shape& shape, const ordered_json& v, const std::string& name, std::string& out,
               const std::string& ns = {}) {
  out += "<" + name + (ns.empty() ? "" : " xmlns=\"" + ns + "\"") + ">";
  if (shape.type == "structure") {
    for (const auto& m : shape.members) {
      auto it = v.find(m.name);
      if (it == v.end()) continue;
      std::string child = m.location_name.empty() ? m.name : m.location_name;
      // A flattened list has no enclosing element: two items of a member named Tag give two Tag
      // elements side by side. The member's own name is used here, whereas form_structure and
      // member_xml_name prefer the list's element name.
      if (m.shape->type == "list" && (m.flattened || m.shape->flattened)) {
        for (const auto& item : *it) xml_write(*m.shape->member.shape, item, child, out);
      } else {
        xml_write(*m.shape, *it, child, out);
      }
    }
  } else if (shape.type == "list") {
    std::string child = shape.member.location_name.empty() ? "member" : shape.member.location_name;
    for (const auto& item : v) xml_write(*shape.member.shape, item, child, out);
  } else {
    out += xml_escape(scalar_text(shape, v));
  }
  out += "</" + name + ">";
}

// Fills a request from the operation's URI template and the location of each input member. With
// /{Bucket}/{Key+}?tagging, Bucket = b and Key = x/y, the path becomes /b/x/y and the query gets
// "tagging" with an empty value. The template's query is cut off first so that its text does not
// end up in the path.
void rest_request(const Operation& op, const ordered_json& params, WireRequest& w) {
  const Shape* in = op.input;
  std::string uri = op.request_uri;
  std::string literal_query;
  if (auto q = uri.find('?'); q != std::string::npos) {
    literal_query = uri.substr(q + 1);
    uri = uri.substr(0, q);
  }
  // Path labels: {Name} encoded whole, {Name+} keeps its slashes.
  std::string path;
  for (std::size_t i = 0; i < uri.size();) {
    if (uri[i] != '{') {
      path += uri[i++];
      continue;
    }
    std::size_t j = uri.find('}', i);
    std::string label = uri.substr(i + 1, j - i - 1);
    bool greedy = !label.empty() && label.back() == '+';
    // The plus sign marks the label and is not part of its name, so it must go before the
    // comparison with member names.
    if (greedy) label.pop_back();
    std::string value;
    if (in) {
      for (const auto& m : in->members) {
        if (m.location == "uri" && (m.location_name == label || m.name == label)) {
          auto it = params.find(m.name);
          if (it != params.end()) value = scalar_text(*m.shape, *it);
          // The bucket is also stored by itself, unencoded, next to the path that contains it.
          if (m.location_name == "Bucket" || m.name == "Bucket") w.bucket = value;
        }
      }
    }
    path += sigv4::uri_encode(value, greedy);
    i = j + 1;
  }
  w.path = path.empty() ? "/" : path;
  if (!literal_query.empty()) {
    // A literal such as list-type=2 is split at the first equals sign into name and value; a bare
    // word gets an empty value.
    auto eq = literal_query.find('=');
    if (eq == std::string::npos) w.query.emplace_back(literal_query, "");
    else w.query.emplace_back(literal_query.substr(0, eq), literal_query.substr(eq + 1));
  }
  if (!in) return;
  // Second pass over the input, for what the path did not take. Members with the location "uri"
  // match no branch here, so they are not sent twice.
  for (const auto& m : in->members) {
    auto it = params.find(m.name);
    if (it == params.end()) continue;
    if (m.location == "header") {
      w.headers.emplace_back(m.location_name, scalar_text(*m.shape, *it));
    } else if (m.location == "headers") {
      // One header per map entry, named by prefix plus key: the prefix x-amz-meta- and the key
      // owner give x-amz-meta-owner.
      for (const auto& [k, v] : it->items()) w.headers.emplace_back(m.location_name + k, v.get<std::string>());
    } else if (m.location == "querystring") {
      if (m.shape->type == "list") {
        // A list repeats the same query name, one pair for each item.
        for (const auto& v : *it) w.query.emplace_back(m.location_name, scalar_text(*m.shape->member.shape, v));
      } else {
        w.query.emplace_back(m.location_name, scalar_text(*m.shape, *it));
      }
    } else if (m.location.empty() && m.name == in->payload) {
      // A blob or string payload is the body itself, byte for byte and without base64; other
      // payloads are written as an XML document.
      if (m.shape->type == "blob" || m.shape->type == "string") {
        w.body = it->get<std::string>();
      } else {
        xml_write(*m.shape, *it, m.location_name.empty() ? m.name : m.location_name, w.body, m.xml_namespace);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// XML parsing

std::string local_name(const char* tag) {
  // Drops a namespace prefix so that lookups work with or without one: both s3:Key and Key give
  // "Key".
  std::string_view s(tag);
  auto c = s.find(':');
  return std::string(c == std::string_view::npos ? s : s.substr(c + 1));
}

ordered_json xml_scalar(const Shape& shape, const std::string& text) {
  const std::string& t = shape.type;
  // stoll, stod and base64_decode report bad text through different exceptions; they are caught
  // together so that callers see a ResponseParserError naming the type and the text. An empty
  // element for an integer ends here too, as stoll rejects "".
  try {
    if (t == "integer" || t == "long") return std::stoll(text);
    if (t == "boolean") return text == "true";
    if (t == "double" || t == "float") return std::stod(text);
    if (t == "blob") return base64_decode(text);
  } catch (const std::exception&) {
    throw ResponseParserError("Unable to parse response: invalid " + t + " value \"" + text + "\"");
  }
  // Strings and timestamps stay as the text the service sent.
  return text;
}

ordered_json xml_value(const Shape& shape, const std::vector<pugi::xml_node>& nodes, bool flattened);

std::string member_xml_name(const MemberRef& m) {
  // Items of a flattened list sit directly in the parent element, so the element to look for
  // carries the list's item name, if it has one, and not the member's.
  if (m.shape->type == "list" && (m.flattened || m.shape->flattened) &&
      !m.shape->member.location_name.empty()) {
    return m.shape->member.location_name;
  }
  if (!m.location_name.empty()) return m.location_name;
  return m.name;
}

ordered_json xml_structure(const Shape& shape, pugi::xml_node node) {
  // Children are grouped by local name because a flattened list or map arrives as repeated
  // siblings; one lookup then yields them together in document order. Elements the model does not
  // know are grouped as well but not read.
  std::map<std::string, std::vector<pugi::xml_node>> children;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_element) children[local_name(child.name())].push_back(child);
  }
  ordered_json out = ordered_json::object();
  for (const auto& m : shape.members) {
    if (!m.location.empty()) continue;  // carried in headers or the status line
    if (m.xml_attribute) {
      std::string aname = m.location_name.empty() ? m.name : m.location_name;
      for (auto a : node.attributes()) {
        if (local_name(a.name()) == local_name(aname.c_str())) out[m.name] = xml_scalar(*m.shape, a.value());
      }
      continue;
    }
    auto it = children.find(member_xml_name(m));
    // A member without an element is left out of the result, not set to null, so readers must
    // check for its presence.
    if (it == children.end()) continue;
    bool flat = m.shape->type == "list" && (m.flattened || m.shape->flattened);
    bool flat_map = m.shape->type == "map" && (m.flattened || m.shape->flattened);
    out[m.name] = xml_value(*m.shape, it->second, flat || flat_map);
  }
  return out;
}

// Reads a value from the elements that carry it. nodes must not be empty, since front() is used
// without a check; xml_structure passes groups with at least one node, and the recursive calls
// pass exactly one. Flattened means the nodes are themselves the items or entries; otherwise these
// are the children of the first node.
ordered_json xml_value(const Shape& shape, const std::vector<pugi::xml_node>& nodes, bool flattened) {
  const std::string& t = shape.type;
  if (t == "list") {
    ordered_json out = ordered_json::array();
    if (flattened) {
      for (auto n : nodes) out.push_back(xml_value(*shape.member.shape, {n}, false));
    } else {
      for (auto child : nodes.front().children()) {
        // Text and comments between the items are skipped. The item's element name is not compared
        // with the model.
        if (child.type() == pugi::node_element) out.push_back(xml_value(*shape.member.shape, {child}, false));
      }
    }
    return out;
  }
  if (t == "map") {
    ordered_json out = ordered_json::object();
    std::string kname = shape.key.location_name.empty() ? "key" : shape.key.location_name;
    std::string vname = shape.value.location_name.empty() ? "value" : shape.value.location_name;
    std::vector<pugi::xml_node> entries;
    if (flattened) {
      entries = nodes;
    } else {
      for (auto child : nodes.front().children()) {
        if (child.type() == pugi::node_element) entries.push_back(child);
      }
    }
    for (auto e : entries) {
      pugi::xml_node k, v;
      for (auto c : e.children()) {
        if (local_name(c.name()) == kname) k = c;
        if (local_name(c.name()) == vname) v = c;
      }
      // An entry without a value element is kept with null, and a repeated key takes the later
      // value.
      out[k.text().get()] = v ? xml_value(*shape.value.shape, {v}, false) : ordered_json(nullptr);
    }
    return out;
  }
  if (t == "structure") return xml_structure(shape, nodes.front());
  return xml_scalar(shape, nodes.front().text().get());
}

// Returns the document by value because the nodes found in it are only handles into its memory; a
// caller must keep the document alive while it uses them. Broken XML and input without a root
// element both throw, with the first 120 bytes of the body in the message.
pugi::xml_document parse_xml(const std::string& body) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(body.data(), body.size());
  if (!r || !doc.document_element()) {
    std::string head = body.substr(0, 120);
    throw ResponseParserError("Unable to parse response (" + std::string(r.description()) +
                              "), invalid XML received. Further retries may succeed:\n" + head);
  }
  return doc;
}

pugi::xml_node find_child(pugi::xml_node node, std::string_view name) {
  for (auto c : node.children()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  }
  return {};
}

// Depth-first search in document order that tests the start node as well, so a root with the
// wanted name is found. Without a match the result is an empty node, which converts to false.
pugi::xml_node find_descendant(pugi::xml_node node, std::string_view name) {
  if (node.type() == pugi::node_element && local_name(node.name()) == name) return node;
  for (auto c : node.children()) {
    if (auto f = find_descendant(c, name)) return f;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// JSON parsing

ordered_json json_parse_value(const Shape& shape, const ordered_json& v) {
  // The reverse of json_value: wire names become SDK names, fields unknown to the model are
  // dropped, and base64 becomes raw bytes. Numeric timestamps turn into ISO text, so 0 is returned
  // as 1970-01-01T00:00:00Z. Null is passed through for every shape, before the type checks that
  // would reject it.
  const std::string& t = shape.type;
  if (v.is_null()) return v;
  if (t == "structure") {
    if (!v.is_object()) throw ResponseParserError("Unable to parse response: expected an object");
    ordered_json out = ordered_json::object();
    for (const auto& m : shape.members) {
      auto it = v.find(m.location_name.empty() ? m.name : m.location_name);
      if (it != v.end()) out[m.name] = json_parse_value(*m.shape, *it);
    }
    return out;
  }
  if (t == "list") {
    if (!v.is_array()) throw ResponseParserError("Unable to parse response: expected a list");
    ordered_json out = ordered_json::array();
    for (const auto& item : v) out.push_back(json_parse_value(*shape.member.shape, item));
    return out;
  }
  if (t == "map") {
    if (!v.is_object()) throw ResponseParserError("Unable to parse response: expected an object");
    ordered_json out = ordered_json::object();
    for (const auto& [k, item] : v.items()) out[k] = json_parse_value(*shape.value.shape, item);
    return out;
  }
  if (t == "timestamp" && v.is_number()) return iso8601(v.get<double>());
  if (t == "blob" && v.is_string()) {
    try {
      return base64_decode(v.get<std::string>());
    } catch (const std::exception&) {
      throw ResponseParserError("Unable to parse response: invalid base64 value");
    }
  }
  return v;
}

// Compares names without regard to case, as HTTP requires, and returns the first match. An absent
// header and an empty one both give "".
std::string header_value(const Pairs& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

// Tells an absent header from an empty one, which header_value cannot do; parse_success needs the
// difference to leave absent members out.
bool has_header(const Pairs& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void validate(const ServiceModel&, const Operation& op, const ordered_json& params) {
  // Gathers the problems of the whole parameter tree and throws them as one ParamValidationError,
  // one per line. An operation without input accepts just an empty object.
  std::vector<std::string> errors;
  if (!params.is_object()) {
    errors.push_back("Invalid type for parameter input, value: " + short_value(params) +
                     ", type: " + type_name(params) + ", valid types: map");
  } else if (op.input) {
    validate_structure(*op.input, params, "", errors);
  } else if (!params.empty()) {
    for (const auto& [name, v] : params.items()) {
      (void)v;
      errors.push_back("Unknown parameter in input: \"" + name + "\", must be one of: ");
    }
  }
  if (errors.empty()) return;
  std::string text = "Parameter validation failed:";
  for (const auto& e : errors) text += "\n" + e;
  throw ParamValidationError(text);
}

WireRequest serialize(const ServiceModel& model, const Operation& op, const ordered_json& params) {
  WireRequest w;
  w.method = op.http_method.empty() ? "POST" : op.http_method;
  const std::string& p = model.protocol;
  // Both form protocols post to "/" whatever method and URI the model gives, because the operation
  // is named in the body by Action and Version.
  if (p == "ec2" || p == "query") {
    Pairs entries;
    entries.emplace_back("Action", op.name);
    entries.emplace_back("Version", model.api_version);
    if (op.input) form_structure(p == "ec2", *op.input, params, "", entries);
    w.method = "POST";
    w.path = "/";
    w.body = form_body(entries);
    w.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  } else if (p == "json") {
    w.method = "POST";
    w.path = "/";
    // An operation without input still sends an empty JSON object as its body.
    w.body = op.input ? json_value(*op.input, params).dump() : std::string("{}");
    w.headers.emplace_back("Content-Type", "application/x-amz-json-" + model.json_version);
    w.headers.emplace_back("X-Amz-Target", model.target_prefix + "." + op.name);
  } else if (p == "rest-xml") {
    rest_request(op, params, w);
  } else {
    throw ConfigError("Unsupported protocol " + p);
  }
  return w;
}

ordered_json parse_success(const ServiceModel& model, const Operation& op, int status,
                           const Pairs& headers, const std::string& body) {
  const std::string& p = model.protocol;
  if (p == "ec2" || p == "query") {
    if (!op.output) {
      if (!body.empty()) parse_xml(body);  // still insist on a well-formed answer
      return ordered_json::object();
    }
    auto doc = parse_xml(body);
    pugi::xml_node root = doc.document_element();
    if (!op.result_wrapper.empty()) {
      // Query answers nest the result inside the response element. If the wrapper is missing but
      // the root is the expected response, the result is taken as empty; another root name is an
      // error.
      pugi::xml_node wrapped = find_child(root, op.result_wrapper);
      if (!wrapped) {
        if (local_name(root.name()) != op.name + "Response") {
          throw ResponseParserError("Unable to parse response: expected " + op.name +
                                    "Response, got " + local_name(root.name()));
        }
        return ordered_json::object();
      }
      root = wrapped;
    } else if (p == "ec2" && local_name(root.name()) != op.name + "Response") {
      throw ResponseParserError("Unable to parse response: expected " + op.name + "Response, got " +
                                local_name(root.name()));
    }
    return xml_structure(*op.output, root);
  }
  if (p == "json") {
    if (!op.output) return ordered_json::object();
    if (body.empty()) return ordered_json::object();
    ordered_json j;
    try {
      j = ordered_json::parse(body);
    } catch (const std::exception& e) {
      throw ResponseParserError("Unable to parse response, invalid JSON received: " + body.substr(0, 120));
    }
    return json_parse_value(*op.output, j);
  }
  // rest-xml
  ordered_json out = ordered_json::object();
  if (!op.output) return out;
  const Shape& shape = *op.output;
  for (const auto& m : shape.members) {
    if (m.location == "header") {
      if (!has_header(headers, m.location_name)) continue;
      std::string v = header_value(headers, m.location_name);
      if (m.shape->type == "integer" || m.shape->type == "long" || m.shape->type == "boolean" ||
          m.shape->type == "double" || m.shape->type == "float") {
        // Numbers and booleans are converted from header text; other types, timestamps among them,
        // keep the text as received.
        out[m.name] = xml_scalar(*m.shape, v);
      } else {
        out[m.name] = v;
      }
    } else if (m.location == "headers") {
      ordered_json map = ordered_json::object();
      std::string prefix = lower(m.location_name);
      for (const auto& [k, v] : headers) {
        std::string lk = lower(k);
        // Keys are cut from the lowercased name, since header case can vary: X-Amz-Meta-Owner with
        // the prefix x-amz-meta- gives "owner".
        if (lk.rfind(prefix, 0) == 0) map[lk.substr(prefix.size())] = v;
      }
      if (!map.empty()) out[m.name] = map;
    } else if (m.location == "statusCode") {
      out[m.name] = status;
    }
  }
  if (!shape.payload.empty()) {
    const MemberRef* pm = shape.find(shape.payload);
    if (pm && (pm->shape->type == "blob" || pm->shape->type == "string" || pm->streaming || pm->shape->streaming)) {
      // The body is returned as it came. This also covers an empty body, which sets the member to
      // "", while an empty body for an XML payload leaves the member out.
      out[pm->name] = body;
    } else if (pm && !body.empty()) {
      auto doc = parse_xml(body);
      out[pm->name] = xml_structure(*pm->shape, doc.document_element());
    }
  } else if (!body.empty()) {
    auto doc = parse_xml(body);
    ordered_json members = xml_structure(shape, doc.document_element());
    // Merged into out so that members read from headers and the status survive; xml_structure
    // skips members that have a location, so the two sets do not overlap.
    for (const auto& [k, v] : members.items()) out[k] = v;
  }
  return out;
}

ErrorInfo parse_error(const ServiceModel& model, int status, const std::string& reason,
                      const Pairs& headers, const std::string& body) {
  ErrorInfo info;
  // Done first so that each of the early returns below carries the request id as well.
  info.request_id = request_id(model, headers, body);
  // Used when the body names no error: a 503 gives the code "503" with the HTTP reason as the
  // message. The error object is replaced, which also discards fields already collected from an
  // Error element without a Code.
  auto fallback = [&] {
    info.code = std::to_string(status);
    info.message = reason;
    info.error = ordered_json::object();
    info.error["Code"] = info.code;
    info.error["Message"] = info.message;
  };
  const std::string& p = model.protocol;
  if (p == "json") {
    std::string type = header_value(headers, "x-amzn-ErrorType");
    ordered_json j;
    try {
      if (!body.empty()) j = ordered_json::parse(body);
    } catch (const std::exception&) {
    }
    if (type.empty() && j.is_object() && j.contains("__type") && j["__type"].is_string()) {
      type = j["__type"].get<std::string>();
    }
    if (type.empty()) {
      fallback();
      return info;
    }
    // Reduces a qualified type to its bare name: prefix#NotFound:detail first becomes
    // NotFound:detail, then NotFound.
    if (auto h = type.find('#'); h != std::string::npos) type = type.substr(h + 1);
    if (auto c = type.find(':'); c != std::string::npos) type = type.substr(0, c);
    info.code = type;
    if (j.is_object()) {
      for (const char* k : {"message", "Message", "errorMessage"}) {
        if (j.contains(k) && j[k].is_string()) {
          info.message = j[k].get<std::string>();
          break;
        }
      }
    }
    info.error["Message"] = info.message;
    info.error["Code"] = info.code;
    return info;
  }
  if (body.empty()) {
    fallback();
    return info;
  }
  pugi::xml_document doc;
  // Loaded directly and not through parse_xml, which would throw; an unreadable error body must
  // still produce an ErrorInfo.
  if (!doc.load_buffer(body.data(), body.size()) || !doc.document_element()) {
    fallback();
    return info;
  }
  // Searched at any depth because the protocols nest the Error element differently: it may be the
  // root or sit inside a response element. The first one found is used.
  pugi::xml_node err = find_descendant(doc.document_element(), "Error");
  if (!err) {
    fallback();
    return info;
  }
  for (auto c : err.children()) {
    if (c.type() != pugi::node_element) continue;
    info.error[local_name(c.name())] = c.text().get();
  }
  if (!info.error.contains("Code")) {
    fallback();
    return info;
  }
  info.code = info.error["Code"].get<std::string>();
  info.message = info.error.contains("Message") ? info.error["Message"].get<std::string>() : "";
  // Makes sure that Message exists in the error object, as it does after the other ways out of
  // this function.
  if (!info.error.contains("Message")) info.error["Message"] = "";
  return info;
}

std::string request_id(const ServiceModel& model, const Pairs& headers, const std::string& body) {
  // Headers come first, as they need no parsing and are there even without a body. The XML body is
  // searched next; one that cannot be parsed gives "" and not an exception, which parse_error
  // relies on.
  for (const char* h : {"x-amzn-RequestId", "x-amz-request-id", "x-amzn-requestid"}) {
    std::string v = header_value(headers, h);
    if (!v.empty()) return v;
  }
  if ((model.protocol == "ec2" || model.protocol == "query" || model.protocol == "rest-xml") &&
      !body.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(body.data(), body.size())) {
      for (const char* n : {"RequestId", "requestId", "RequestID"}) {
        if (auto node = find_descendant(doc.document_element(), n)) return node.text().get();
      }
    }
  }
  return {};
}

}  // namespace platform::aws::protocol
