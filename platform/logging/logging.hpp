#pragma once
// Hierarchical, thread-safe logging: dotted logger names, integer levels with a name registry,
// handlers with their own level, formatter and lock, and configuration from a nested description.
//
//   auto& log = platform::logging::getLogger("vantorel_trialkit.bin.lib.sharedkit");
//   log.info("- started");
//
// A record passes up the dotted hierarchy to every ancestor's handlers until a logger with
// propagation off; when no handler is found anywhere, records of WARNING and above are written
// bare on standard error. Messages are finished text: nothing in them is interpreted.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::logging {

inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// Raised when a name asked to be added is already taken.
class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LogRecord {
  std::string name;       // logger the record was logged on
  int levelno = NOTSET;
  std::string levelname;
  std::string msg;        // finished message text
  std::string exc_text;   // traceback text, empty when none
  std::chrono::system_clock::time_point created;
};

// The traceback text of an exception: the demangled type and what(), then each nested cause.
std::string format_exception(std::exception_ptr ep);
// Writes "Traceback (most recent call last):", that text and a line feed to standard error in one
// piece, so the tracebacks of several threads never interleave.
void print_traceback(std::exception_ptr ep = std::current_exception());

class Formatter {
 public:
  // Placeholders: %(asctime)s (local time "YYYY-MM-DD HH:MM:SS,mmm"), %(name)s, %(levelname)s,
  // %(message)s, %(levelno)s; "%%" is one "%". A record's traceback follows on its own line.
  explicit Formatter(std::string fmt = "%(message)s");
  std::string format(const LogRecord& record) const;
  const std::string& fmt() const { return fmt_; }

 private:
  std::string fmt_;
};

class Handler {
 public:
  explicit Handler(int level = NOTSET) : level_(level) {}
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void setLevel(int level) { level_.store(level); }
  int level() const { return level_.load(); }
  void setFormatter(std::shared_ptr<Formatter> formatter);
  std::shared_ptr<Formatter> formatter() const;
  // The record's text by this handler's formatter (a bare message when it has none).
  std::string format(const LogRecord& record) const;
  // Level check, then emit() under the handler's own lock.
  void handle(const LogRecord& record);
  virtual void emit(const LogRecord& record) = 0;
  virtual void flush() {}
  virtual void close() {}

 private:
  std::atomic<int> level_;
  mutable std::mutex formatter_mu_;
  std::shared_ptr<Formatter> formatter_;

 protected:
  std::mutex lock_;  // held while a record is emitted
};

// Writes each record and a line feed to a C stream (standard error by default), flushed at once.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream = stderr) : stream_(stream) {}
  void emit(const LogRecord& record) override;
  void flush() override;

 protected:
  std::FILE* stream_;
};

// Appends (mode "a") or truncates (mode "w") a file; every record is flushed, so the file can be
// read or uploaded while the run goes on. Failing to open throws std::system_error.
class FileHandler : public StreamHandler {
 public:
  explicit FileHandler(const std::string& filename, const std::string& mode = "a");
  ~FileHandler() override;
  void close() override;
  const std::string& baseFilename() const { return filename_; }

 private:
  std::string filename_;
};

class Logger {
 public:
  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }

  void debug(std::string_view msg) { log(DEBUG, msg); }
  void info(std::string_view msg) { log(INFO, msg); }
  void warning(std::string_view msg) { log(WARNING, msg); }
  void error(std::string_view msg) { log(ERROR, msg); }
  void critical(std::string_view msg) { log(CRITICAL, msg); }
  // An error record with the traceback of the exception being handled (none outside a catch).
  void exception(std::string_view msg);
  void exception(std::string_view msg, std::exception_ptr ep);
  void log(int level, std::string_view msg, std::string exc_text = {});
  // Calls a named convenience operation added with define_operation (for instance "detail").
  // Throws AttributeError when no such operation exists.
  void call(std::string_view method, std::string_view msg);

  bool isEnabledFor(int level) const;
  int getEffectiveLevel() const;
  void setLevel(int level) { level_.store(level); }
  int level() const { return level_.load(); }
  void addHandler(std::shared_ptr<Handler> handler);
  void removeHandler(const std::shared_ptr<Handler>& handler);
  void clearHandlers();
  std::vector<std::shared_ptr<Handler>> handlers() const;

  std::atomic<bool> propagate{true};
  std::atomic<bool> disabled{false};

 private:
  friend class Registry;
  Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
  void handle(const LogRecord& record);

  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{NOTSET};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that dotted name, made on first use; "" or "root" is the root logger.
Logger& getLogger(std::string_view name = "");
Logger& root();

// Level names: addLevelName registers one; getLevelName gives the name of a level, or
// "Level N" for an unnamed one; level_of resolves a registered name (std::nullopt if unknown).
void addLevelName(int level, std::string name);
std::string getLevelName(int level);
std::optional<int> level_of(std::string_view name);

// Module-level log functions on the root logger.
void log(int level, std::string_view msg);

// --- Names of the facility, for code that adds levels with their convenience operations.
// Whether the facility itself has something of that name (a level constant, a function, ...).
bool facility_has(std::string_view name);
// Whether the logger type has an operation or member of that name.
bool logger_has(std::string_view name);
// A facility-level constant (for instance "DETAIL" = 15); std::nullopt when absent.
std::optional<int> constant(std::string_view name);
void define_constant(std::string name, int value);
// A convenience operation named `method` that logs at `level`, on every logger (Logger::call)
// and on the facility itself (call()).
void define_operation(std::string method, int level);
void define_function(std::string method, int level);
// Calls a facility-level convenience function (logs on the root logger).
void call(std::string_view method, std::string_view msg);

// --- Configuration from a nested description.
using HandlerFactory = std::function<std::shared_ptr<Handler>(const nlohmann::ordered_json& entry)>;
// Makes a class path (for instance "logging.FileHandler") known to dictConfig.
void register_handler_class(std::string class_path, HandlerFactory factory);

// Applies a description with "version" 1, "formatters", "handlers", "root", "loggers" and
// "disable_existing_loggers" (default true): handlers are made from their class paths, configured
// loggers get their level, handlers and propagation, and existing loggers that are neither
// configured nor below a configured one are switched off. Throws std::invalid_argument for a
// description it cannot apply, and lets a handler's own errors through.
void dictConfig(const nlohmann::ordered_json& config);

}  // namespace platform::logging
