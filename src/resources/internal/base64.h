// Standard Base64 (RFC 4648, with padding), as secrets carry their values.
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"

namespace fenra::resources::internal {

// The padded standard Base64 encoding of `bytes`.
std::string EncodeBase64(std::string_view bytes);
// Decodes padded standard Base64; line breaks are skipped, anything else
// outside the alphabet fails.
base::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace fenra::resources::internal
