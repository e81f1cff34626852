// Test helper, preloaded (LD_PRELOAD) into subnetscout by its spoke-run tests: it takes the place
// of platform::hooks::sleep, appends each pause asked for to the file that VTK_SLEEP_LOG names,
// and returns at once, so a child process's waits are recorded instead of waited for.
#include <cstdio>
#include <cstdlib>

namespace platform::hooks {

void sleep(double seconds) {
  const char* path = std::getenv("VTK_SLEEP_LOG");
  if (!path) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%g\n", seconds);
    std::fclose(f);
  }
}

}  // namespace platform::hooks
