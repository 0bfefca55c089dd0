// Subcommands of the fenra tool.
#pragma once

#include <string>
#include <vector>

namespace fenra::cli {

// fenra script [--test] [dialect flags] FILE: runs a Starlark file.
int Script(const std::vector<std::string>& args);

// Reads a whole file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string* out);

}  // namespace fenra::cli
