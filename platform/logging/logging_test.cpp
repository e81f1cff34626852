/*
 * Checks the logging facility through its public interface, observing it with an in-memory
 * handler, captured standard error and log files that are read back. Loggers are shared by name
 * across the whole process, so each test works on names of its own. The tests that count on the
 * default WARNING threshold or on the bare output to standard error need a root logger that nobody
 * has configured, and no test here gives it a level or a handler. Applying a configuration
 * switches off loggers that already exist, so a test that runs after that one needs fresh names
 * too.
 */
#include "platform/logging/logging.hpp"
#include "platform/regex/regex.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace lg = platform::logging;
using nlohmann::ordered_json;

namespace {

// Keeps every record that reaches it.
class Capture : public lg::Handler {
 public:
  // Tests read the vector directly, without the handler's lock, so they may look at it only once
  // the logging calls have returned.
  void emit(const lg::LogRecord& r) override { records.push_back(r); }
  std::vector<lg::LogRecord> records;
};

// The process id in the directory name keeps test processes running side by side apart. Files
// already there are left alone, so callers that append remove their file first.
std::string temp_path(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("vtk_logging_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// Opens the file anew on each call and so sees only what a handler has already flushed. A file
// that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Logging, RecordsPassUpTheHierarchyUntilPropagationStops) {
  auto top = std::make_shared<Capture>();
  auto mid = std::make_shared<Capture>();
  lg::getLogger("h1").addHandler(top);
  lg::getLogger("h1.a").addHandler(mid);
  lg::getLogger("h1.a").setLevel(lg::DEBUG);

  // "h1.a.b" has no level of its own and takes DEBUG from "h1.a". "h1" would itself refuse a debug
  // record, yet its handler gets this one: on the way up only the handlers' levels count, not
  // those of the ancestor loggers.
  lg::getLogger("h1.a.b").debug("one");
  EXPECT_EQ(mid->records.size(), 1u);
  EXPECT_EQ(top->records.size(), 1u);
  EXPECT_EQ(mid->records[0].name, "h1.a.b");
  EXPECT_EQ(mid->records[0].levelname, "DEBUG");

  // The logger with propagation off still serves its own handlers, so "two" raises mid from 1 to 2
  // while top stays at 1.
  lg::getLogger("h1.a").propagate = false;
  lg::getLogger("h1.a.b").info("two");
  EXPECT_EQ(mid->records.size(), 2u);
  EXPECT_EQ(top->records.size(), 1u);

  // A switched-off logger drops its own records; its children still reach its handlers.
  lg::getLogger("h1.a").disabled = true;
  lg::getLogger("h1.a").info("dropped");
  lg::getLogger("h1.a.b").info("three");
  EXPECT_EQ(mid->records.size(), 3u);
  EXPECT_EQ(mid->records.back().msg, "three");
}

TEST(Logging, LevelsFilterAtLoggerAndHandler) {
  auto cap = std::make_shared<Capture>();
  cap->setLevel(lg::ERROR);
  auto& l = lg::getLogger("lv1");
  l.addHandler(cap);
  // The logger at 10 lets 30, 40 and 50 through and the handler at 40 then drops the warning,
  // which leaves the critical record at index 1.
  l.setLevel(lg::DEBUG);
  l.warning("w");
  l.error("e");
  l.critical("c");
  ASSERT_EQ(cap->records.size(), 2u);
  EXPECT_EQ(cap->records[1].levelname, "CRITICAL");
  EXPECT_TRUE(l.isEnabledFor(lg::DEBUG));
  l.setLevel(lg::NOTSET);  // falls back to the root's WARNING
  EXPECT_FALSE(l.isEnabledFor(lg::INFO));
  EXPECT_EQ(lg::getLevelName(15), "Level 15");
}

TEST(Logging, UnconfiguredProcessShowsWarningsBareOnStderr) {
  testing::internal::CaptureStderr();
  // Dropped because the level inherited from the root is WARNING. The next call is above it and
  // finds no handler on "lastresort.mod", "lastresort" or the root.
  lg::getLogger("lastresort.mod").info("not shown");
  lg::getLogger("lastresort.mod").warning("100% shown");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "100% shown\n");
}

TEST(Logging, FormatterPlaceholdersAndPercentKeptAsIs) {
  lg::LogRecord r;
  r.name = "pkg.mod";
  r.levelno = lg::ERROR;
  r.levelname = "ERROR";
  // The message itself holds a placeholder, which must come out untouched: text that was filled in
  // must not be scanned for placeholders again.
  r.msg = "50% done %(name)s";
  r.created = std::chrono::system_clock::now();
  EXPECT_EQ(lg::Formatter("%(message)s").format(r), "50% done %(name)s");
  std::string line = lg::Formatter("%(asctime)s - %(name)s - %(levelname)s - %(message)s").format(r);
  // The time is the current local time, so only its shape can be checked, including the three
  // digits of milliseconds after the comma.
  EXPECT_TRUE(platform::regex::matches(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - pkg\.mod - ERROR - 50% done %\(name\)s$)", line))
      << line;
  // The format has no placeholder for the traceback, yet it must follow the message after a line
  // feed.
  r.exc_text = "std::runtime_error: boom";
  EXPECT_EQ(lg::Formatter("%(message)s").format(r), "50% done %(name)s\nstd::runtime_error: boom");
}

TEST(Logging, ExceptionCarriesTracebackText) {
  auto cap = std::make_shared<Capture>();
  auto& l = lg::getLogger("exc1");
  l.addHandler(cap);
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      // Wraps the exception being handled, so the one caught outside is "outer" with "inner"
      // nested in it, and the traceback text must name both.
      std::throw_with_nested(std::logic_error("outer"));
    }
  } catch (...) {
    // Has to be called inside the catch block, because this overload takes the exception from the
    // one currently being handled.
    l.exception("failed");
  }
  ASSERT_EQ(cap->records.size(), 1u);
  EXPECT_EQ(cap->records[0].levelno, lg::ERROR);
  EXPECT_EQ(cap->records[0].msg, "failed");
  EXPECT_NE(cap->records[0].exc_text.find("outer"), std::string::npos);
  EXPECT_NE(cap->records[0].exc_text.find("inner"), std::string::npos);
}

TEST(Logging, FileHandlerAppendsAndFlushesEveryRecord) {
  std::string path = temp_path("append.log");
  std::filesystem::remove(path);
  {
    // The temporary stream is closed at the end of this statement, so the old line is on disk
    // before the handler opens the file.
    std::ofstream(path) << "old line\n";
  }
  auto fh = std::make_shared<lg::FileHandler>(path, "a");
  auto& l = lg::getLogger("file1");
  l.addHandler(fh);
  l.warning("new line");
  // Readable while the handler is still open.
  EXPECT_EQ(slurp(path), "old line\nnew line\n");
  // The logger stays reachable by name after the test, so the handler is detached to let the file
  // close with the last pointer to it.
  l.removeHandler(fh);
  EXPECT_THROW(lg::FileHandler("/nonexistent-dir/x.log"), std::system_error);
}

TEST(Logging, ManyThreadsNeverTearALine) {
  std::string path = temp_path("threads.log");
  std::filesystem::remove(path);
  auto fh = std::make_shared<lg::FileHandler>(path, "a");
  auto& l = lg::getLogger("threads1");
  l.addHandler(fh);
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The other
    // captures may be references, since the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) l.warning("T" + std::to_string(t) + " " + payload);
    });
  }
  for (auto& th : threads) th.join();
  l.removeHandler(fh);
  std::istringstream in(slurp(path));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // A line mixed from two records fails on its length or its characters, and the total of 1600
    // below catches lines that were lost.
    ASSERT_TRUE(platform::regex::matches("^T[0-7] x{300}$", line)) << line.substr(0, 40);
  }
  EXPECT_EQ(lines, 8 * 200);
}

TEST(Logging, DictConfigReplacesHandlersAndSwitchesOffOtherExistingLoggers) {
  auto& outsider = lg::getLogger("dc_outsider");
  auto& child = lg::getLogger("dcpkg.mod");
  auto stale = std::make_shared<Capture>();
  child.addHandler(stale);
  // Gives the child a handler and a level before the configuration is applied, so that the checks
  // below can tell a reset from a logger that never had any.
  child.setLevel(lg::ERROR);

  // Static because the registered factory stays known after this test returns and writes to this
  // variable whenever it is called.
  static std::shared_ptr<Capture> made;
  lg::register_handler_class("tests.Capture", [](const ordered_json&) {
    made = std::make_shared<Capture>();
    return made;
  });
  std::string path = temp_path("dict.log");
  std::filesystem::remove(path);
  // Levels appear both as numbers and as a name, and propagation as 0. The switch for existing
  // loggers is left out, so its default of true applies.
  ordered_json cfg = {
      {"version", 1},
      {"formatters", {{"simple", {{"format", "%(message)s"}}}, {"timed", {{"format", "%(levelname)s %(message)s"}}}}},
      {"handlers",
       {{"cap", {{"class", "tests.Capture"}, {"level", lg::ERROR}}},
        {"file", {{"class", "logging.FileHandler"}, {"formatter", "timed"}, {"level", "INFO"},
                  {"filename", path}, {"mode", "a"}}}}},
      {"loggers", {{"dcpkg", {{"handlers", {"file", "cap"}}, {"level", lg::DEBUG}, {"propagate", 0}}}}},
  };
  lg::dictConfig(cfg);

  EXPECT_TRUE(outsider.disabled.load());
  EXPECT_FALSE(child.disabled.load());
  // The child lies below the configured "dcpkg" and so stays on, but it loses its own level and
  // handlers. From then on its records are filtered and written by "dcpkg" alone.
  EXPECT_EQ(child.level(), lg::NOTSET);
  EXPECT_TRUE(child.handlers().empty());
  EXPECT_FALSE(lg::getLogger("dcpkg").propagate.load());

  // DEBUG from "dcpkg" lets both records pass. The file handler at INFO writes both, while the
  // capturing handler at ERROR keeps only "bad".
  child.info("hello");
  child.error("bad");
  EXPECT_EQ(slurp(path), "INFO hello\nERROR bad\n");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->records.size(), 1u);
  EXPECT_TRUE(stale->records.empty());
  // A logger made after applying is on.
  EXPECT_FALSE(lg::getLogger("dc_later").disabled.load());
}

TEST(Logging, DictConfigRefusesWhatItCannotApply) {
  auto& before = lg::getLogger("dc_refused");
  ordered_json bad_class = {{"version", 1}, {"handlers", {{"h", {{"class", "no.Such"}}}}}};
  EXPECT_THROW(lg::dictConfig(bad_class), std::invalid_argument);
  EXPECT_FALSE(before.disabled.load());  // nothing changed
  EXPECT_THROW(lg::dictConfig(ordered_json{{"version", 2}}), std::invalid_argument);
  ordered_json bad_file = {
      {"version", 1},
      {"handlers", {{"f", {{"class", "logging.FileHandler"}, {"filename", "/nonexistent-dir/a.log"}}}}}};
  // The file error comes through with its own type instead of being turned into
  // std::invalid_argument.
  EXPECT_THROW(lg::dictConfig(bad_file), std::system_error);
}

TEST(Logging, NamedOperationsAndConstants) {
  EXPECT_TRUE(lg::facility_has("info"));
  EXPECT_TRUE(lg::facility_has("CRITICAL"));
  EXPECT_TRUE(lg::logger_has("isEnabledFor"));
  // Holds only while the name is unregistered. The registrations below are process-wide and are
  // not undone, so no other test may use this name.
  EXPECT_FALSE(lg::facility_has("NOTICE_T"));
  EXPECT_EQ(lg::constant("ERROR"), 40);

  lg::addLevelName(25, "NOTICE_T");
  lg::define_constant("NOTICE_T", 25);
  lg::define_operation("notice_t", 25);
  lg::define_function("notice_t", 25);
  EXPECT_TRUE(lg::facility_has("NOTICE_T"));
  EXPECT_TRUE(lg::logger_has("notice_t"));
  EXPECT_EQ(lg::level_of("NOTICE_T"), 25);

  auto cap = std::make_shared<Capture>();
  auto& l = lg::getLogger("ops1");
  l.addHandler(cap);
  // Needed because 25 is below the WARNING (30) that the logger would otherwise inherit, and the
  // record would be dropped.
  l.setLevel(lg::DEBUG);
  l.call("notice_t", "n");
  ASSERT_EQ(cap->records.size(), 1u);
  EXPECT_EQ(cap->records[0].levelname, "NOTICE_T");
  EXPECT_THROW(l.call("nothing_here", "x"), lg::AttributeError);
}
