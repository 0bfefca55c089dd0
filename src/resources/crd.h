// The CustomResourceDefinitions that install the platform's kinds in a
// cluster, made from the resource records.
#pragma once

#include <string>
#include <vector>

namespace fenra::resources {

// One kind's CustomResourceDefinition.
struct CRDManifest {
  std::string kind;       // "Feature", "FeatureSet", "DataConnector"
  std::string plural;     // "features", ...
  std::string file_name;  // "fenra.dev_features.yaml"
  std::string yaml;       // the manifest, one YAML document
};

// The definitions of Feature, FeatureSet and DataConnector, in that order:
// group, version, names (plural, singular, short names, category), scope,
// printer columns, the status subresource and the OpenAPI v3 schema of each
// field as the records' JSON form writes it.
std::vector<CRDManifest> CRDManifests();

// All three manifests as one YAML stream, separated by "---".
std::string CRDManifestsYAML();

}  // namespace fenra::resources
