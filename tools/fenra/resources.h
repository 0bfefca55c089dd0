// Subcommands of the fenra tool for the platform's cluster resources.
#pragma once

#include <string>
#include <vector>

namespace fenra::cli {

// fenra crds [--out DIR]: prints the CustomResourceDefinitions of the
// platform's kinds as YAML, or writes one file per kind into DIR.
int Crds(const std::vector<std::string>& args);

// fenra connector resolve NAMESPACE/NAME [--kubeconfig FILE] [--context NAME] [--show-secrets]:
// reads a DataConnector from the cluster and prints its resolved configuration as JSON.
int Connector(const std::vector<std::string>& args);

}  // namespace fenra::cli
