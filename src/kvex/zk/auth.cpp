/*
 * Holds ZooKeeper credentials in memory that is wiped on release, builds the authentication
 * request from them and judges the server's reply, and converts access lists between text and
 * entries. encode_auth_frame writes the request straight into a SecretBytes. check_auth_reply is
 * then given the replies one by one until it returns true or an error. The access list functions
 * share no state with the rest.
 */
#include "kvex/zk/auth.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "kvex/error/utf8.hpp"
#include "kvex/zk/error.hpp"

namespace kvex::zk {

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::string_view text)
    : SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

// An empty secret has no allocation, so `data_` is null exactly when the size is 0. The new memory
// is zeroed.
SecretBytes::SecretBytes(std::size_t size) : size_(size) {
  if (size > 0) data_ = std::make_unique<std::uint8_t[]>(size);
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // The copy is made before the old value is touched, so a failed allocation leaves this object as
  // it was.
  if (this != &other) *this = SecretBytes(other);
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old bytes must be erased before the assignment below frees their memory.
    wipe();
    data_ = std::move(other.data_);
    // The source loses its size along with its memory, or its accessors would describe bytes it no
    // longer owns.
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  // A plain memset just before the memory is freed could be optimised away; OPENSSL_cleanse is
  // not.
  if (data_) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  // Sizes are compared first, as CRYPTO_memcmp needs equal lengths. Its running time does not
  // depend on where the bytes differ.
  return a.size_ == b.size_ && (a.size_ == 0 || CRYPTO_memcmp(a.data_.get(), b.data_.get(), a.size_) == 0);
}

std::string AuthInfo::describe() const {
  std::string out = "scheme \"" + shown(scheme) + "\"";
  if (scheme == "digest") {
    // "user:password": the user only, never a byte after the colon.
    const auto b = credentials.bytes();
    const auto colon = std::find(b.begin(), b.end(), std::uint8_t{':'});
    out += ", user \"" + shown(std::string(b.begin(), colon)) + "\"";
  }
  return out;
}

namespace {

// Writes big-endian, the byte order of ZooKeeper's protocol, and returns the position after the
// number so that calls can be chained.
std::uint8_t* put_int(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u >> 24);
  p[1] = static_cast<std::uint8_t>(u >> 16);
  p[2] = static_cast<std::uint8_t>(u >> 8);
  p[3] = static_cast<std::uint8_t>(u);
  return p + 4;
}

// A 32-bit length followed by the bytes; an empty value is just the length 0.
std::uint8_t* put_bytes(std::uint8_t* p, std::span<const std::uint8_t> b) {
  p = put_int(p, static_cast<std::int32_t>(b.size()));
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p + b.size();
}

}  // namespace

SecretBytes encode_auth_frame(const AuthInfo& auth) {
  // Written in place into memory of its final size: no copy of the
  // credentials is left behind in a buffer that grew.
  const std::span<const std::uint8_t> scheme(reinterpret_cast<const std::uint8_t*>(auth.scheme.data()),
                                             auth.scheme.size());
  // The sum must match the writes below exactly, since they do not check for the end of the
  // buffer. Scheme "digest" with 3 bytes of credentials gives 16 + 6 + 4 + 3 = 29, in a frame of
  // 33 bytes: the leading length does not count itself.
  const std::size_t payload = 4 + 4 + 4 + 4 + scheme.size() + 4 + auth.credentials.size();
  SecretBytes out(4 + payload);
  std::uint8_t* p = out.mutable_bytes().data();
  p = put_int(p, static_cast<std::int32_t>(payload));
  p = put_int(p, kAuthXid);
  p = put_int(p, static_cast<std::int32_t>(OpCode::Auth));
  p = put_int(p, 0);  // type: always 0
  p = put_bytes(p, scheme);
  put_bytes(p, auth.credentials.bytes());
  return out;
}

Result<bool> check_auth_reply(std::span<const std::uint8_t> payload, const AuthInfo& auth, std::string_view server) {
  jute::Reader in(payload);
  auto h = decode_reply_header(in);
  if (!h) return forward_error(std::move(h));
  // False means that this was not the answer yet: notifications and ping replies may arrive first,
  // and the caller has to read on.
  if (h->xid == kNotificationXid || h->xid == kPingXid) return false;
  if (h->xid != kAuthXid)
    return std::unexpected(
        zk_error(ErrorCode::ConnectionLoss,
                 fmt::format("{} answered xid {} while authenticating, before any request was sent", server, h->xid)));
  if (h->err == 0) return true;
  const auto code = static_cast<ErrorCode>(h->err);
  // Any refusal is reported as AuthFailed, so callers have one code to test; the server's own code
  // survives in the message text.
  return std::unexpected(zk_error(code == ErrorCode::AuthFailed ? code : ErrorCode::AuthFailed,
                                  fmt::format("ZooKeeper authentication failed: {} refused the credentials ({}): {}",
                                              server, auth.describe(), error_text(code))));
}

namespace {

// Letters may come in any order and repeat, as each one only sets its bit: "rwr" equals "rw".
// `entry` serves the error messages alone.
Result<std::int32_t> parse_perms(std::string_view letters, std::string_view entry) {
  std::int32_t p = 0;
  for (const char c : letters) {
    switch (c) {
      case 'r': p |= perms::kRead; break;
      case 'w': p |= perms::kWrite; break;
      case 'c': p |= perms::kCreate; break;
      case 'd': p |= perms::kDelete; break;
      case 'a': p |= perms::kAdmin; break;
      default:
        return std::unexpected(zk_error(
            ErrorCode::InvalidAcl, fmt::format("invalid ACL entry \"{}\": permission \"{}\" is none of c, d, r, w, a",
                                               shown(entry), shown(std::string_view(&c, 1)))));
    }
  }
  if (p == 0)
    return std::unexpected(
        zk_error(ErrorCode::InvalidAcl,
                 fmt::format("invalid ACL entry \"{}\": no permissions (scheme:id:perms, perms from c, d, r, w, a)",
                             shown(entry))));
  return p;
}

}  // namespace

// One bad entry fails the whole list. Empty text and a trailing comma are errors too, because each
// leaves an empty entry without colons.
Result<std::vector<Acl>> parse_acl(std::string_view text) {
  std::vector<Acl> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view entry =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Splitting at the outermost colons lets the id contain colons itself: "digest:bob:hash:rw"
    // has the id "bob:hash". The id may be empty, the scheme may not. Commas are split off first,
    // so an id cannot contain one.
    const std::size_t first = entry.find(':');
    const std::size_t last = entry.rfind(':');
    if (first == std::string_view::npos || first == last || first == 0)
      return std::unexpected(zk_error(ErrorCode::InvalidAcl,
                                      fmt::format("invalid ACL entry \"{}\": expected scheme:id:perms", shown(entry))));
    auto p = parse_perms(entry.substr(last + 1), entry);
    if (!p) return forward_error(std::move(p));
    out.push_back(Acl{*p, std::string(entry.substr(0, first)), std::string(entry.substr(first + 1, last - first - 1))});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string to_string(std::span<const Acl> acl) {
  std::string out;
  for (const auto& a : acl) {
    if (!out.empty()) out += ',';
    out += a.scheme + ':' + a.id + ':';
    // The letters come out in the fixed order c, d, r, w, a whatever order was parsed, so
    // "digest:x:war" prints as "digest:x:rwa".
    for (const auto& [bit, letter] :
         {std::pair{perms::kCreate, 'c'}, std::pair{perms::kDelete, 'd'}, std::pair{perms::kRead, 'r'},
          std::pair{perms::kWrite, 'w'}, std::pair{perms::kAdmin, 'a'}})
      if (a.perms & bit) out += letter;
  }
  return out;
}

}  // namespace kvex::zk
