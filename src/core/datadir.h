#pragma once
// The program's data directory (the bundled stack server trees live under
// `vendor/servers/<name>` in it), found next to the running executable so an
// installed program and a build tree both work wherever they were moved.
#include <filesystem>
#include <optional>

namespace core {

// The running program's own file, links resolved; empty when the OS cannot tell.
std::filesystem::path executable_path();

// `<exe dir>/../share/mcp-quorvel` (an installed program: `<prefix>/bin`), else
// `<exe dir>/share/mcp-quorvel` (the build tree); absent when neither is a directory.
std::optional<std::filesystem::path> data_dir_for(const std::filesystem::path& exe);

// data_dir_for(executable_path()).
std::optional<std::filesystem::path> data_dir();

}  // namespace core
