// The ZooKeeper records this client sends and receives, with their encoders
// and decoders. Encoders give the payload of a frame; `frame` puts the 4-byte
// length in front. Decoders read one record from a frame's payload and fail
// with a `jute::DecodeError` when it does not fit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/zk/jute.hpp"

namespace kvex::zk {

using jute::Bytes;

enum class OpCode : std::int32_t {
  Create = 1,
  Delete = 2,
  Exists = 3,
  GetData = 4,
  SetData = 5,
  GetChildren = 8,
  Ping = 11,
  Auth = 100,
  SetWatches2 = 105,
  AddWatch = 106,
  CloseSession = -11,
};

// Transaction ids with a fixed meaning; normal requests count up from 1.
inline constexpr std::int32_t kNotificationXid = -1;
inline constexpr std::int32_t kPingXid = -2;
inline constexpr std::int32_t kSetWatchesXid = -8;

enum class EventType : std::int32_t {
  None = -1,
  NodeCreated = 1,
  NodeDeleted = 2,
  NodeDataChanged = 3,
  NodeChildrenChanged = 4,
  DataWatchRemoved = 5,
  ChildWatchRemoved = 6,
  PersistentWatchRemoved = 7,
};

enum class KeeperState : std::int32_t {
  Disconnected = 0,
  SyncConnected = 3,
  AuthFailed = 4,
  ConnectedReadOnly = 5,
  SaslAuthenticated = 6,
  Expired = -112,
  Closed = 7,
};

enum class AddWatchMode : std::int32_t { Persistent = 0, PersistentRecursive = 1 };

enum class CreateMode : std::int32_t {
  Persistent = 0,
  Ephemeral = 1,
  PersistentSequential = 2,
  EphemeralSequential = 3
};

// Names as ZooKeeper spells them; values it does not define print as numbers.
std::string to_string(EventType t);
std::string to_string(KeeperState s);

namespace perms {
inline constexpr std::int32_t kRead = 1;
inline constexpr std::int32_t kWrite = 2;
inline constexpr std::int32_t kCreate = 4;
inline constexpr std::int32_t kDelete = 8;
inline constexpr std::int32_t kAdmin = 16;
inline constexpr std::int32_t kAll = 31;
}  // namespace perms

struct Acl {
  std::int32_t perms = 0;
  std::string scheme;
  std::string id;
  friend bool operator==(const Acl&, const Acl&) = default;
};

// world:anyone with every permission.
std::vector<Acl> open_acl_unsafe();

struct Stat {
  std::int64_t czxid = 0;
  std::int64_t mzxid = 0;
  std::int64_t ctime = 0;
  std::int64_t mtime = 0;
  std::int32_t version = 0;
  std::int32_t cversion = 0;
  std::int32_t aversion = 0;
  std::int64_t ephemeral_owner = 0;
  std::int32_t data_length = 0;
  std::int32_t num_children = 0;
  std::int64_t pzxid = 0;
};

inline constexpr std::size_t kPasswordSize = 16;

struct ConnectRequest {
  std::int32_t protocol_version = 0;
  std::int64_t last_zxid_seen = 0;
  std::int32_t timeout_ms = 0;
  std::int64_t session_id = 0;
  Bytes password = Bytes(kPasswordSize, 0);
  bool read_only = false;
};

struct ConnectResponse {
  std::int32_t protocol_version = 0;
  std::int32_t timeout_ms = 0;  // 0: the session is gone
  std::int64_t session_id = 0;
  Bytes password;
  bool read_only = false;
};

struct ReplyHeader {
  std::int32_t xid = 0;
  std::int64_t zxid = 0;
  std::int32_t err = 0;
};

// The body of a notification (xid -1), path as the server sent it.
struct WatcherEvent {
  EventType type = EventType::None;
  KeeperState state = KeeperState::SyncConnected;
  std::string path;
};

struct GetDataResponse {
  Bytes data;  // a node created with null data reads as empty
  Stat stat;
};

// The lists of a SetWatches2 request, in its field order.
struct SetWatches2 {
  std::int64_t relative_zxid = 0;
  std::vector<std::string> data;
  std::vector<std::string> exist;
  std::vector<std::string> child;
  std::vector<std::string> persistent;
  std::vector<std::string> persistent_recursive;
};

// A payload with its 4-byte length in front.
Bytes frame(std::span<const std::uint8_t> payload);

Bytes encode_connect_request(const ConnectRequest& r);
// Accepts the 36-byte form of servers that leave out the read-only flag.
Result<ConnectResponse> decode_connect_response(std::span<const std::uint8_t> payload);

// A request payload: header (xid, opcode) followed by the body.
Bytes encode_request(std::int32_t xid, OpCode op, std::span<const std::uint8_t> body = {});

Bytes encode_path_request(std::string_view path, bool watch);  // getData, getChildren, exists
Bytes encode_create_request(std::string_view path, std::span<const std::uint8_t> data, std::span<const Acl> acl,
                            CreateMode mode);
Bytes encode_delete_request(std::string_view path, std::int32_t version);
Bytes encode_add_watch_request(std::string_view path, AddWatchMode mode);
Bytes encode_set_watches2(const SetWatches2& w);

Result<ReplyHeader> decode_reply_header(jute::Reader& in);
Result<WatcherEvent> decode_watcher_event(jute::Reader& in);
Result<Stat> decode_stat(jute::Reader& in);
Result<GetDataResponse> decode_get_data_response(std::span<const std::uint8_t> body);
Result<std::vector<std::string>> decode_get_children_response(std::span<const std::uint8_t> body);
Result<std::string> decode_create_response(std::span<const std::uint8_t> body);

}  // namespace kvex::zk
