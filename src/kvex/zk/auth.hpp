// Credentials sent to ZooKeeper ("addauth"), and ACLs written as text.
//
// A credential is held in `SecretBytes`: wiped when it goes, compared in
// constant time, and with no text form at all, so that no log line, error
// or printed configuration can carry it by mistake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/zk/records.hpp"

namespace kvex::zk {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::string_view text);
  // `size` zero bytes, to be filled through `mutable_bytes`.
  explicit SecretBytes(std::size_t size);
  SecretBytes(const SecretBytes& other) : SecretBytes(other.bytes()) {}
  SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::span<std::uint8_t> mutable_bytes() { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  void wipe() noexcept;

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// One "addauth": a scheme the servers know ("digest", whose credentials
// are "user:password") and its credentials.
struct AuthInfo {
  std::string scheme;
  SecretBytes credentials;

  // What may be shown of it: the scheme, and the user of a digest.
  std::string describe() const;
  friend bool operator==(const AuthInfo&, const AuthInfo&) = default;
};

// Transaction id of auth requests; their replies may overtake others.
inline constexpr std::int32_t kAuthXid = -4;

// The whole frame of an auth request (length, header, AuthPacket), in
// memory that is wiped when the frame goes.
SecretBytes encode_auth_frame(const AuthInfo& auth);

// What a frame received while waiting for the answer to an auth request
// says: true for the answer granting it, false for a frame to pass over
// (an event, a ping's answer). The server's refusal is AuthFailed (it then
// closes the connection), naming `server` and `auth.describe()`; a reply to
// anything else breaks the protocol (ConnectionLoss).
Result<bool> check_auth_reply(std::span<const std::uint8_t> payload, const AuthInfo& auth, std::string_view server);

// ACLs in ZooKeeper's command-line form: comma-separated "scheme:id:perms"
// entries, perms a set of the letters c, d, r, w, a ("world:anyone:r",
// "digest:alice:X1o...=:cdrwa", "auth::cdrwa" for the creator's own ids,
// "ip:10.0.0.0/8:r"). The id is everything between the first and the last
// colon. An empty text, an unknown letter, an entry without perms or a
// missing scheme is refused, naming the entry.
Result<std::vector<Acl>> parse_acl(std::string_view text);
// The same form, as parse_acl reads it back.
std::string to_string(std::span<const Acl> acl);

}  // namespace kvex::zk
