#pragma once
// "End the process with status N" as an exception that no catch of std::exception stops: main()
// returns the status, and a worker thread's entry point ends that thread quietly.

namespace platform {

struct ExitRequest {
  int status;
};

}  // namespace platform
