// The `hash` module: message digests of strings as lower-case hex, through
// OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <string>

#include "modules/internal/builders.h"

namespace fenra::modules::internal {

namespace {

namespace sl = fenra::starlark;

// One digest algorithm, bound to its builtin.
struct Digest {
  // Key under which HashModule adds the builtin; the dotted name below goes into the error
  // messages.
  const char* member;
  const char* name;  // the builtin's name
  // Held as a function and called in HashData, because the EVP getters are not constant
  // expressions and the table is constexpr.
  const EVP_MD* (*md)();
};

constexpr Digest kDigests[] = {
    {"md5", "hash.md5", EVP_md5},
    {"sha1", "hash.sha1", EVP_sha1},
    {"sha256", "hash.sha256", EVP_sha256},
};

// Serves every algorithm in kDigests: self.data() is the table entry that HashModule bound to the
// builtin.
sl::Result<sl::Value> HashData(sl::Thread& t, const sl::Builtin& self, sl::Args args) {
  const Digest& d = *static_cast<const Digest*>(self.data());
  sl::Value data;
  if (sl::Status s = sl::UnpackArgs(d.name, args, {{"data", &data}}); !s.ok()) return s.error();
  std::string_view bytes;
  if (data.is_string()) {
    bytes = sl::StrView(data);
  } else if (const auto* b = data.as<sl::Bytes>()) {
    bytes = b->view();
  } else {
    return sl::Error(base::Format("%s: for parameter data: got %s, want string or bytes", d.name,
                                  std::string(data.TypeName()).c_str()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, d.md(), nullptr) != 1) {
    return sl::Error(base::Format("%s: digest failed", d.name));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Two digits per byte, high nibble first: 0xaf becomes "af", and the 16 bytes of an MD5 give 32
  // characters.
  std::string hex(2 * len, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    hex[2 * i] = kHex[md[i] >> 4];
    hex[2 * i + 1] = kHex[md[i] & 0xf];
  }
  return sl::MakeString(t, hex);
}

}  // namespace

sl::Value HashModule() {
  sl::Heap& h = sl::ImmortalHeap();
  auto* m = h.New<sl::Module>("hash");
  // The loop variable must stay a reference: HashData reads &d on later calls, so it has to point
  // into the static table and not at a copy.
  for (const Digest& d : kDigests) m->SetMember(d.member, sl::NewBuiltin(h, d.name, HashData, &d));
  m->Freeze();
  return m;
}

}  // namespace fenra::modules::internal
