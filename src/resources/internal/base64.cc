#include "resources/internal/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace fenra::resources::internal {

namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length, so long inputs go in chunks of whole groups.
  constexpr size_t kChunk = 3 * (1 << 20);
  size_t written = 0;
  for (size_t i = 0; i < bytes.size(); i += kChunk) {
    size_t n = std::min(kChunk, bytes.size() - i);
    written += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                               reinterpret_cast<const unsigned char*>(bytes.data() + i),
                               static_cast<int>(n));
  }
  out.resize(written);
  return out;
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // EVP_DecodeBlock accepts more than the standard alphabet and reports the
  // padding as zero bytes, so the text is checked first and the padding
  // counted here.
  auto bad = [] { return base::Error("illegal base64 data"); };
  if (clean.size() % 4 != 0) return bad();
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') pad++;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') pad++;
  for (size_t i = 0; i < clean.size() - pad; i++) {
    if (!InAlphabet(clean[i])) return bad();
  }
  std::string out(clean.size() / 4 * 3, '\0');
  size_t written = 0;
  constexpr size_t kChunk = 4 * (1 << 20);
  for (size_t i = 0; i < clean.size(); i += kChunk) {
    size_t n = std::min(kChunk, clean.size() - i);
    int w = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(clean.data() + i),
                            static_cast<int>(n));
    if (w < 0) return bad();
    written += static_cast<size_t>(w);
  }
  out.resize(written - pad);
  return out;
}

}  // namespace fenra::resources::internal
