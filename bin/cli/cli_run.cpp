#include "bin/cli/cli_run.hpp"

#include <exception>
#include <iostream>
#include <sstream>

#include "platform/logging/logging.hpp"
#include "platform/util/exit.hpp"

namespace vantorel_trialkit::bin::cli {

int guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const platform::ExitRequest& e) {
    return e.status;
  } catch (...) {
    platform::logging::print_traceback();
    return 1;
  }
}

int run_main(CLI::App& app, int argc, char** argv, const std::function<int()>& body, const Redact& redact) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 knows which (sub-)command's help or usage to print.
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    std::cout << (redact ? redact(out.str()) : out.str()) << std::flush;
    std::cerr << (redact ? redact(err.str()) : err.str()) << std::flush;
    return code == 0 ? 0 : 2;
  }
  return guarded(body);
}

}  // namespace vantorel_trialkit::bin::cli
