// Credentials of the cluster client: files it reads and the credential
// plugins it runs.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "base/base.h"
#include "resources/client.h"

namespace fenra::resources::internal {

// The whole of the file at `path`; `what` names the file in errors ("token", "CA", ...).
base::Result<std::string> ReadFile(const std::string& path, const char* what);

// What a credential plugin gave: a token, or a client certificate and key,
// valid until `expiry` (none: for the life of the client).
struct ExecCredential {
  std::string token;
  std::string cert_data;
  std::string key_data;
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// Runs the plugin `config` names, as kubectl runs it, and reads the
// ExecCredential it prints. The plugin's output never appears in an error.
// A plugin still running at `deadline` or when `stop` is requested is killed.
base::Result<ExecCredential> RunExecPlugin(const ExecConfig& config, std::stop_token stop,
                                           std::chrono::steady_clock::time_point deadline);

}  // namespace fenra::resources::internal
