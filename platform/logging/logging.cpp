/*
 * Implements a hierarchical logging facility modelled on Python's logging module. A process-wide
 * registry owns the loggers and the name tables, and the free functions are thin wrappers around
 * it. A message passes the logger's level check, becomes a record, and is then offered to the
 * handlers of that logger and of its ancestors for as long as propagation is on; each handler
 * applies its own level, formats and writes. dictConfig rebuilds this arrangement from JSON:
 * formatters first, then handlers, then loggers, because each stage looks up the names made by the
 * one before.
 */
#include "platform/logging/logging.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <unordered_map>

namespace platform::logging {

using nlohmann::ordered_json;

namespace {

// Falls back to the raw name when demangling fails. The ABI call allocates its result with malloc,
// hence the free, which is harmless on null.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && out) ? out : name;
  std::free(out);
  return result;
}

// The facility's own names, which a level or operation added later may not take.
const char* const kFacilityNames[] = {
    "CRITICAL", "FATAL", "ERROR", "WARNING", "WARN", "INFO", "DEBUG", "NOTSET",
    "getLogger", "getLoggerClass", "setLoggerClass", "basicConfig", "debug", "info", "warning",
    "warn", "error", "critical", "fatal", "exception", "log", "disable", "shutdown",
    "addLevelName", "getLevelName", "getLevelNamesMapping", "Logger", "RootLogger", "Handler",
    "StreamHandler", "FileHandler", "NullHandler", "Formatter", "LogRecord", "Filter", "Filterer",
    "LoggerAdapter", "Manager", "PlaceHolder", "root", "config", "handlers", "lastResort",
    "raiseExceptions", "captureWarnings", "makeLogRecord", "getLogRecordFactory",
    "setLogRecordFactory", "getHandlerByName", "getHandlerNames", "BASIC_FORMAT",
    "BufferingFormatter", "PercentStyle", "StrFormatStyle", "StringTemplateStyle", "currentframe",
    "logThreads", "logProcesses", "logMultiprocessing", "dictConfig", "addHandler",
};

// Names a logger already has; logger_has reports them together with the operations defined at run
// time.
const char* const kLoggerNames[] = {
    "debug", "info", "warning", "warn", "error", "critical", "fatal", "exception", "log",
    "isEnabledFor", "getEffectiveLevel", "setLevel", "addHandler", "removeHandler", "hasHandlers",
    "handle", "callHandlers", "getChild", "getChildren", "findCaller", "makeRecord", "filter",
    "addFilter", "removeFilter", "filters", "name", "level", "parent", "propagate", "handlers",
    "disabled", "manager", "root", "_log", "_cache", "call", "clearHandlers",
};

}  // namespace

// One registry per process: loggers, level names and the facility's names.
class Registry {
 public:
  static Registry& get() {
    static Registry* r = new Registry;  // never destroyed: threads may log during exit
    return *r;
  }

  // The empty name and "root" both give the root logger. It lives outside loggers_, so it needs no
  // lock here and all_loggers does not return it.
  Logger& logger(std::string_view name) {
    if (name.empty() || name == "root") return *root_;
    std::lock_guard<std::mutex> lock(mu_);
    return logger_locked(std::string(name));
  }

  Logger& root() { return *root_; }

  // The pointers stay usable after the lock is released because the registry never deletes a
  // logger.
  std::vector<Logger*> all_loggers() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Logger*> out;
    for (auto& [name, l] : loggers_) out.push_back(l);
    return out;
  }

  // Only the number's display name is replaced; an earlier name still resolves to its number.
  // After renaming INFO to "NOTE", level_name(INFO) gives "NOTE", while level_of accepts both
  // "NOTE" and "INFO".
  void add_level_name(int level, std::string name) {
    std::lock_guard<std::mutex> lock(names_mu_);
    level_names_[level] = name;
    name_levels_[std::move(name)] = level;
  }

  // A number without a name still gets a printable one: 15 gives "Level 15" unless a name was
  // added for it.
  std::string level_name(int level) {
    std::lock_guard<std::mutex> lock(names_mu_);
    auto it = level_names_.find(level);
    if (it != level_names_.end()) return it->second;
    return "Level " + std::to_string(level);
  }

  std::optional<int> level_of(std::string_view name) {
    std::lock_guard<std::mutex> lock(names_mu_);
    auto it = name_levels_.find(std::string(name));
    if (it == name_levels_.end()) return std::nullopt;
    return it->second;
  }

  bool facility_has(std::string_view name) {
    std::lock_guard<std::mutex> lock(names_mu_);
    std::string n(name);
    return facility_names_.count(n) || constants_.count(n) || functions_.count(n);
  }

  bool logger_has(std::string_view name) {
    std::lock_guard<std::mutex> lock(names_mu_);
    std::string n(name);
    return logger_names_.count(n) || operations_.count(n);
  }

  // Named integers the facility holds: its constants, the loggers' convenience operations and
  // its own convenience functions (the latter two map a method name to its level).
  enum class Names { kConstants, kOperations, kFunctions };

  std::optional<int> lookup(Names kind, std::string_view name) {
    std::lock_guard<std::mutex> lock(names_mu_);
    const auto& t = table(kind);
    auto it = t.find(std::string(name));
    if (it == t.end()) return std::nullopt;
    return it->second;
  }

  void define(Names kind, std::string name, int value) {
    std::lock_guard<std::mutex> lock(names_mu_);
    table(kind)[std::move(name)] = value;
  }

  void register_handler_class(std::string path, HandlerFactory factory) {
    std::lock_guard<std::mutex> lock(names_mu_);
    factories_[std::move(path)] = std::move(factory);
  }
  // Returns a copy, so the caller runs the factory after names_mu_ is released and the factory may
  // itself use the registry. An unknown path gives an empty function, which the caller must test
  // before calling.
  HandlerFactory handler_factory(const std::string& path) {
    std::lock_guard<std::mutex> lock(names_mu_);
    auto it = factories_.find(path);
    return it == factories_.end() ? HandlerFactory{} : it->second;
  }

 private:
  // Runs once, inside the initialisation of the static in get(), so it fills the tables without
  // locking. The root has no parent, which is what ends every walk up the hierarchy.
  Registry() : root_(new Logger("root", nullptr)) {
    root_->setLevel(WARNING);
    for (auto [level, name] : {std::pair{CRITICAL, "CRITICAL"}, {ERROR, "ERROR"},
                               {WARNING, "WARNING"}, {INFO, "INFO"}, {DEBUG, "DEBUG"},
                               {NOTSET, "NOTSET"}}) {
      level_names_[level] = name;
      name_levels_[name] = level;
    }
    // Aliases go in one direction only: "WARN" resolves to WARNING, but that level still prints as
    // "WARNING". They must be in place before the next loop copies the names into constants_.
    name_levels_["WARN"] = WARNING;
    name_levels_["FATAL"] = CRITICAL;
    for (auto& [name, level] : name_levels_) constants_[name] = level;
    for (const char* n : kFacilityNames) facility_names_.insert(n);
    for (const char* n : kLoggerNames) logger_names_.insert(n);
    factories_["logging.StreamHandler"] = [](const ordered_json& entry) {
      std::FILE* stream = stderr;
      // Any other value of "stream", or none at all, leaves the output on standard error.
      if (entry.contains("stream") && entry["stream"] == "ext://sys.stdout") stream = stdout;
      return std::make_shared<StreamHandler>(stream);
    };
    factories_["logging.FileHandler"] = [](const ordered_json& entry) {
      if (!entry.contains("filename") || !entry["filename"].is_string()) {
        throw std::invalid_argument("FileHandler needs a filename");
      }
      std::string mode = entry.value("mode", std::string("a"));
      return std::make_shared<FileHandler>(entry["filename"].get<std::string>(), mode);
    };
  }

  // The caller must hold mu_; the recursion relies on that, since locking a std::mutex twice in
  // one thread is not allowed. Asking for "a.b.c" first creates "a.b", which first creates "a",
  // whose parent is the root. As missing ancestors are made at once, a logger's parent never has
  // to be relinked later.
  Logger& logger_locked(const std::string& name) {
    auto it = loggers_.find(name);
    if (it != loggers_.end()) return *it->second;
    Logger* parent = root_;
    auto dot = name.rfind('.');
    // With a leading dot, as in ".x", the position is 0 and the root becomes the parent, which
    // avoids creating a logger with an empty name.
    if (dot != std::string::npos && dot > 0) parent = &logger_locked(name.substr(0, dot));
    Logger* l = new Logger(name, parent);
    loggers_.emplace(name, l);
    return *l;
  }

  // Guards loggers_ only. root_ is set in the constructor and not changed afterwards, so it is
  // read without a lock.
  std::mutex mu_;
  std::map<std::string, Logger*> loggers_;
  Logger* root_;

  // Guards all the tables below. It is separate from mu_, so looking up a level name does not wait
  // for loggers being created.
  std::mutex names_mu_;
  std::unordered_map<int, std::string> level_names_;
  std::unordered_map<std::string, int> name_levels_;
  std::set<std::string> facility_names_;
  std::set<std::string> logger_names_;
  std::unordered_map<std::string, int> constants_;
  std::unordered_map<std::string, int> operations_;
  std::unordered_map<std::string, int> functions_;
  std::unordered_map<std::string, HandlerFactory> factories_;

  // Returns a reference into the registry, so the caller must hold names_mu_ for as long as it
  // uses the result.
  std::unordered_map<std::string, int>& table(Names kind) {
    switch (kind) {
      case Names::kConstants: return constants_;
      case Names::kOperations: return operations_;
      case Names::kFunctions: break;
    }
    return functions_;
  }
};

// ---------------------------------------------------------------------------------------------

std::string format_exception(std::exception_ptr ep) {
  if (!ep) return "NoneType: None";
  std::string out;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    out = demangle(typeid(e).name()) + ": " + e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      out += "\nCaused by: " + format_exception(std::current_exception());
    }
  } catch (...) {
    // Reached for thrown objects that do not derive from std::exception. There is no what() to
    // ask, so only the type is reported: "throw 7" gives "int".
    std::type_info* t = abi::__cxa_current_exception_type();
    out = t ? demangle(t->name()) : std::string("unknown exception");
  }
  return out;
}

void print_traceback(std::exception_ptr ep) {
  static std::mutex mu;
  // The text is built before locking, so the mutex is held only for the write and keeps the
  // tracebacks of several threads apart.
  const std::string text = "Traceback (most recent call last):\n" + format_exception(ep) + "\n";
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Formatter::Formatter(std::string fmt) : fmt_(std::move(fmt)) {}

namespace {

std::string asctime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  // The remainder is the part below one second: 1234567 ms since the epoch gives 567, printed as
  // ",567". strftime has no field for it, so it is appended separately.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  // localtime_r fills a local struct, where localtime would share a static one between threads.
  localtime_r(&secs, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(ms));
  return buf;
}

}  // namespace

// Copies the pattern while replacing %(key)s placeholders, and turns "%%" into a single percent
// sign. Anything that does not fit, such as a lone "%" at the end or "%(name)d", is copied
// literally instead of raising an error. The exception text, if there is one, follows on a new
// line whatever the pattern says.
std::string Formatter::format(const LogRecord& record) const {
  std::string out;
  out.reserve(fmt_.size() + record.msg.size() + 32);
  for (std::size_t i = 0; i < fmt_.size(); ++i) {
    char c = fmt_[i];
    if (c != '%' || i + 1 >= fmt_.size()) {
      out += c;
      continue;
    }
    if (fmt_[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (fmt_[i + 1] == '(') {
      auto close = fmt_.find(')', i + 2);
      if (close != std::string::npos && close + 1 < fmt_.size() && fmt_[close + 1] == 's') {
        // For "%(name)s!" i is 0 and close is 6, so the key has 6 - 0 - 2 = 4 characters: "name".
        std::string_view key(fmt_.data() + i + 2, close - i - 2);
        if (key == "message") {
          out += record.msg;
        } else if (key == "asctime") {
          out += asctime(record.created);
        } else if (key == "name") {
          out += record.name;
        } else if (key == "levelname") {
          out += record.levelname;
        } else if (key == "levelno") {
          out += std::to_string(record.levelno);
        } else {
          out.append(fmt_, i, close + 2 - i);  // unknown placeholder stays as written
        }
        // Leaves i on the final "s", which the loop's increment then steps over. In "%(name)s!" i
        // becomes 7 and the next character read is "!" at 8.
        i = close + 1;
        continue;
      }
    }
    out += c;
  }
  if (!record.exc_text.empty()) {
    out += '\n';
    out += record.exc_text;
  }
  return out;
}

void Handler::setFormatter(std::shared_ptr<Formatter> formatter) {
  // Needs a mutex other than lock_: emit runs with lock_ held and reaches formatter() through
  // format(), so sharing one mutex would deadlock.
  std::lock_guard<std::mutex> lock(formatter_mu_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<Formatter> Handler::formatter() const {
  std::lock_guard<std::mutex> lock(formatter_mu_);
  return formatter_;
}

std::string Handler::format(const LogRecord& record) const {
  // Holding its own shared_ptr keeps the formatter alive even if another thread replaces it during
  // the formatting.
  auto f = formatter();
  if (f) return f->format(record);
  static const Formatter plain;
  return plain.format(record);
}

// The level test needs no lock, so rejected records cost little. Accepted ones are emitted one at
// a time, and an emit must therefore not log back into its own handler: lock_ would be taken twice
// by the same thread.
void Handler::handle(const LogRecord& record) {
  if (record.levelno < level()) return;
  std::lock_guard<std::mutex> lock(lock_);
  emit(record);
}

void StreamHandler::emit(const LogRecord& record) {
  // A closed FileHandler has a null stream; records that arrive later are dropped silently.
  if (!stream_) return;
  std::string text = format(record);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stream_);
  // Flushing after each record passes it to the system at once, so a crash soon afterwards does
  // not lose it in the stdio buffer.
  std::fflush(stream_);
}

void StreamHandler::flush() {
  if (stream_) std::fflush(stream_);
}

FileHandler::FileHandler(const std::string& filename, const std::string& mode)
    : StreamHandler(nullptr), filename_(filename) {
  // Checked before fopen, so a bad mode neither creates nor truncates a file. The base was given a
  // null stream because the real one does not exist yet.
  if (mode != "a" && mode != "w") throw std::invalid_argument("FileHandler mode must be a or w");
  stream_ = std::fopen(filename.c_str(), mode.c_str());
  if (!stream_) {
    throw std::system_error(errno, std::generic_category(), "cannot open log file " + filename);
  }
}

FileHandler::~FileHandler() {
  if (stream_) std::fclose(stream_);
}

void FileHandler::close() {
  std::lock_guard<std::mutex> lock(lock_);  // emit() holds the same lock
  if (stream_) std::fclose(stream_);
  // The null pointer marks the file as closed: a second close() and the destructor then skip
  // fclose, and emit ignores further records.
  stream_ = nullptr;
}

// ---------------------------------------------------------------------------------------------

int Logger::getEffectiveLevel() const {
  for (const Logger* l = this; l; l = l->parent_) {
    int lv = l->level();
    if (lv != NOTSET) return lv;
  }
  return NOTSET;
}

bool Logger::isEnabledFor(int level) const {
  // Only this logger's own flag counts; a disabled ancestor does not silence its children here.
  if (disabled.load()) return false;
  return level >= getEffectiveLevel();
}

void Logger::log(int level, std::string_view msg, std::string exc_text) {
  // Tested first, so a suppressed message costs no string copies, name lookup or clock reading.
  if (!isEnabledFor(level)) return;
  LogRecord record;
  record.name = name_;
  record.levelno = level;
  record.levelname = getLevelName(level);
  record.msg = std::string(msg);
  record.exc_text = std::move(exc_text);
  record.created = std::chrono::system_clock::now();
  handle(record);
}

// Meant to be called inside a catch block. Elsewhere current_exception() is null and the text
// becomes "NoneType: None".
void Logger::exception(std::string_view msg) { exception(msg, std::current_exception()); }

void Logger::exception(std::string_view msg, std::exception_ptr ep) {
  // log() repeats this test, but checking here avoids rethrowing and formatting the exception for
  // a message nobody will see.
  if (!isEnabledFor(ERROR)) return;
  log(ERROR, msg, format_exception(ep));
}

// Runs an operation registered by name. After define_operation("notice", 25), call("notice", "x")
// logs "x" at level 25. An unknown method throws even when the logger is disabled, since the
// lookup comes first.
void Logger::call(std::string_view method, std::string_view msg) {
  auto level = Registry::get().lookup(Registry::Names::kOperations, method);
  if (!level) {
    throw AttributeError("'Logger' object has no attribute '" + std::string(method) + "'");
  }
  if (isEnabledFor(*level)) log(*level, msg);
}

void Logger::handle(const LogRecord& record) {
  if (disabled.load()) return;
  int found = 0;
  // A logger's own handlers run before its propagate flag is read, so turning the flag off cuts
  // off only the ancestors. Their levels and disabled flags are not consulted: once accepted, a
  // record is filtered only by the handlers' levels.
  for (Logger* l = this; l; l = l->propagate.load() ? l->parent_ : nullptr) {
    for (auto& h : l->handlers()) {
      // Counts attached handlers, not written records. A record that all of them reject by level
      // therefore does not fall through to the last resort below.
      ++found;
      h->handle(record);
    }
  }
  if (found == 0 && record.levelno >= WARNING) {
    // Last resort of a process that configured nothing: the bare message on standard error.
    static std::mutex last_resort_mu;
    std::lock_guard<std::mutex> lock(last_resort_mu);
    std::string text = record.msg;
    if (!record.exc_text.empty()) text += "\n" + record.exc_text;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

void Logger::addHandler(std::shared_ptr<Handler> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Compares pointers, so adding the same handler object twice does not make it write each record
  // twice, while two separate handlers for one target both stay.
  if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) {
    handlers_.push_back(std::move(handler));
  }
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

void Logger::clearHandlers() {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.clear();
}

// Returns a copy so that handle() can iterate without holding mu_. A handler may then change the
// logger's handler list while a record is being delivered, which takes effect for later records.
std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handlers_;
}

// ---------------------------------------------------------------------------------------------

Logger& getLogger(std::string_view name) { return Registry::get().logger(name); }
Logger& root() { return Registry::get().root(); }

void addLevelName(int level, std::string name) { Registry::get().add_level_name(level, std::move(name)); }
std::string getLevelName(int level) { return Registry::get().level_name(level); }
std::optional<int> level_of(std::string_view name) { return Registry::get().level_of(name); }

void log(int level, std::string_view msg) { root().log(level, msg); }

bool facility_has(std::string_view name) { return Registry::get().facility_has(name); }
bool logger_has(std::string_view name) { return Registry::get().logger_has(name); }
std::optional<int> constant(std::string_view name) {
  return Registry::get().lookup(Registry::Names::kConstants, name);
}
void define_constant(std::string name, int value) {
  Registry::get().define(Registry::Names::kConstants, std::move(name), value);
}
// Only ties the method to a number. The level's display name is set separately with addLevelName;
// without it, level 25 appears in records as "Level 25".
void define_operation(std::string method, int level) {
  Registry::get().define(Registry::Names::kOperations, std::move(method), level);
}
void define_function(std::string method, int level) {
  Registry::get().define(Registry::Names::kFunctions, std::move(method), level);
}

// Counterpart of Logger::call for the facility's own functions: it consults a separate table and
// logs through the root logger.
void call(std::string_view method, std::string_view msg) {
  auto level = Registry::get().lookup(Registry::Names::kFunctions, method);
  if (!level) {
    throw AttributeError("module 'logging' has no attribute '" + std::string(method) + "'");
  }
  log(*level, msg);
}

void register_handler_class(std::string class_path, HandlerFactory factory) {
  Registry::get().register_handler_class(std::move(class_path), std::move(factory));
}

// ---------------------------------------------------------------------------------------------

namespace {

// Takes an integer as it is, or a name known to level_of, which includes names added at run time.
// Fractions, booleans and null are refused.
int config_level(const ordered_json& v) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string()) {
    if (auto l = level_of(v.get<std::string>())) return *l;
    throw std::invalid_argument("Unknown level: " + v.dump());
  }
  throw std::invalid_argument("Unknown level: " + v.dump());
}

// Numbers count as in Python, so 0 is false and 1 is true. Strings such as "yes" are refused
// rather than guessed at.
bool config_bool(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  throw std::invalid_argument("Not a boolean: " + v.dump());
}

// Absent "level" and "propagate" keys leave those settings alone, but absent "handlers" means
// none: the old ones are removed in either case.
void configure_logger(Logger& logger, const ordered_json& entry,
                      const std::map<std::string, std::shared_ptr<Handler>>& handlers) {
  if (entry.contains("level")) logger.setLevel(config_level(entry["level"]));
  // All names are resolved before the old handlers are cleared, so an unknown name throws with the
  // logger's handlers still attached.
  std::vector<std::shared_ptr<Handler>> own;
  if (entry.contains("handlers")) {
    for (const auto& name : entry["handlers"]) {
      auto it = handlers.find(name.get<std::string>());
      if (it == handlers.end()) {
        throw std::invalid_argument("Unable to add handler " + name.dump());
      }
      own.push_back(it->second);
    }
  }
  logger.clearHandlers();
  for (auto& h : own) logger.addHandler(h);
  if (entry.contains("propagate")) logger.propagate = config_bool(entry["propagate"]);
}

// A map-valued entry of the description, or an empty map when it is absent.
const ordered_json& section(const ordered_json& config, const char* key) {
  static const ordered_json empty = ordered_json::object();
  auto it = config.find(key);
  if (it == config.end()) return empty;
  if (!it->is_object()) throw std::invalid_argument(std::string(key) + " must be a map");
  return *it;
}

}  // namespace

void dictConfig(const ordered_json& config) {
  if (!config.is_object()) throw std::invalid_argument("logging configuration must be a map");
  if (!config.contains("version") || config["version"] != 1) {
    throw std::invalid_argument("Unsupported logging configuration version");
  }
  std::map<std::string, std::shared_ptr<Formatter>> formatters;
  for (const auto& [name, entry] : section(config, "formatters").items()) {
    formatters[name] = std::make_shared<Formatter>(entry.value("format", std::string("%(message)s")));
  }

  // Handlers are made before anything is changed, so a handler that fails leaves loggers alone.
  std::map<std::string, std::shared_ptr<Handler>> handlers;
  const ordered_json& handler_entries = section(config, "handlers");
  std::vector<std::string> handler_names;
  for (const auto& [name, entry] : handler_entries.items()) handler_names.push_back(name);
  // Sorting makes the order of creation independent of the order in the document, so the same
  // handler is always the first to fail.
  std::sort(handler_names.begin(), handler_names.end());
  for (const auto& name : handler_names) {
    const ordered_json& entry = handler_entries[name];
    std::string cls = entry.value("class", std::string());
    HandlerFactory factory = Registry::get().handler_factory(cls);
    if (!factory) {
      throw std::invalid_argument("Unable to configure handler " + name + ": unknown class " + cls);
    }
    // The factory may already act on the outside world here: a FileHandler opens its file, and
    // mode "w" empties it, even if a later entry makes the configuration fail.
    std::shared_ptr<Handler> h = factory(entry);
    if (entry.contains("level")) h->setLevel(config_level(entry["level"]));
    if (entry.contains("formatter")) {
      auto it = formatters.find(entry["formatter"].get<std::string>());
      if (it == formatters.end()) {
        throw std::invalid_argument("Unable to configure handler " + name + ": no formatter");
      }
      h->setFormatter(it->second);
    }
    handlers[name] = std::move(h);
  }

  const ordered_json& loggers = section(config, "loggers");
  // Read together with the section above before the root is touched, so a malformed value in
  // either throws while the loggers are still unchanged.
  bool disable_existing = config.contains("disable_existing_loggers")
                              ? config_bool(config["disable_existing_loggers"])
                              : true;
  // The snapshot must precede the getLogger calls below. Otherwise parents created along the way
  // would count as existing and could be disabled by the last loop.
  std::vector<Logger*> existing = Registry::get().all_loggers();

  if (config.contains("root")) configure_logger(root(), config["root"], handlers);

  std::vector<std::string> names;
  for (const auto& [name, entry] : loggers.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::set<std::string> configured(names.begin(), names.end());
  for (const auto& name : names) {
    Logger& l = getLogger(name);
    configure_logger(l, loggers[name], handlers);
    // Brings back a logger that an earlier configuration had disabled.
    l.disabled = false;
  }

  for (Logger* l : existing) {
    if (configured.count(l->name())) continue;
    // The dot test keeps mere prefixes out: with "app" configured, "app.db" is a child, but
    // "apple" is not, because its character at index 3 is "l".
    bool child = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return l->name().size() > n.size() && l->name().compare(0, n.size(), n) == 0 &&
             l->name()[n.size()] == '.';
    });
    if (child) {
      // A child of a configured logger loses its own settings, so its level and handlers come from
      // the hierarchy above. Its disabled flag is left as it was.
      l->setLevel(NOTSET);
      l->clearHandlers();
      l->propagate = true;
    } else {
      // Assigns in both directions: with disable_existing_loggers false, a logger disabled by an
      // earlier configuration is enabled again.
      l->disabled = disable_existing;
    }
  }
}

}  // namespace platform::logging
