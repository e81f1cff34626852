#pragma once
// Whole-file writes that never leave a cut-off file and never follow a link at the target: the
// content goes into a new temporary file beside the target (created exclusively, with its final
// mode from the start), is flushed to disk, and is then renamed over the target. A link standing
// at the target is replaced, not written through.
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform::files {

// Throws std::system_error naming the path when any step fails; the target is then unchanged
// and no temporary file is left behind.
void write_atomically(const std::string& path, std::string_view content, mode_t mode = 0644);

// A name for a temporary file beside `path`, unique within this process and across processes.
std::string temporary_sibling(const std::string& path);

}  // namespace platform::files
