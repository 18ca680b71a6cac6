/*
 * Lays out ZooKeeper's requests and replies field by field on top of jute. Fields carry no names
 * or tags, so the order of the write and read calls is the format, and moving one changes the
 * meaning of those that follow. An ordinary request is built from the inside out: a body encoder,
 * then encode_request for the header, then frame for the length. A reply is taken apart from the
 * outside in, with decode_reply_header before the decoder for its body. Decoders stop at the first
 * field that fails and forward its error.
 */
#include "kvex/zk/records.hpp"

#include <fmt/format.h>

namespace kvex::zk {

std::string to_string(EventType t) {
  switch (t) {
    case EventType::None: return "None";
    case EventType::NodeCreated: return "NodeCreated";
    case EventType::NodeDeleted: return "NodeDeleted";
    case EventType::NodeDataChanged: return "NodeDataChanged";
    case EventType::NodeChildrenChanged: return "NodeChildrenChanged";
    case EventType::DataWatchRemoved: return "DataWatchRemoved";
    case EventType::ChildWatchRemoved: return "ChildWatchRemoved";
    case EventType::PersistentWatchRemoved: return "PersistentWatchRemoved";
  }
  return fmt::format("EventType({})", static_cast<std::int32_t>(t));
}

std::string to_string(KeeperState s) {
  switch (s) {
    case KeeperState::Disconnected: return "Disconnected";
    case KeeperState::SyncConnected: return "SyncConnected";
    case KeeperState::AuthFailed: return "AuthFailed";
    case KeeperState::ConnectedReadOnly: return "ConnectedReadOnly";
    case KeeperState::SaslAuthenticated: return "SaslAuthenticated";
    case KeeperState::Expired: return "Expired";
    case KeeperState::Closed: return "Closed";
  }
  return fmt::format("KeeperState({})", static_cast<std::int32_t>(s));
}

std::vector<Acl> open_acl_unsafe() { return {Acl{perms::kAll, "world", "anyone"}}; }

Bytes frame(std::span<const std::uint8_t> payload) {
  jute::Writer w;
  // The length counts the payload without its own four bytes: 15 bytes of payload give a 19-byte
  // frame.
  w.write_int(static_cast<std::int32_t>(payload.size()));
  w.write_raw(payload);
  return std::move(w).take();
}

// The result has no xid or opcode, since the handshake comes before ordinary requests. A 16-byte
// password makes it 45 bytes: 4 + 8 + 4 + 8 + 4 + 16 + 1.
Bytes encode_connect_request(const ConnectRequest& r) {
  jute::Writer w;
  w.write_int(r.protocol_version);
  w.write_long(r.last_zxid_seen);
  w.write_int(r.timeout_ms);
  w.write_long(r.session_id);
  w.write_buffer(r.password);
  w.write_bool(r.read_only);
  return std::move(w).take();
}

Result<ConnectResponse> decode_connect_response(std::span<const std::uint8_t> payload) {
  jute::Reader in(payload);
  ConnectResponse r;
  auto version = in.read_int();
  if (!version) return forward_error(std::move(version));
  auto timeout = in.read_int();
  if (!timeout) return forward_error(std::move(timeout));
  auto id = in.read_long();
  if (!id) return forward_error(std::move(id));
  auto password = in.read_buffer();
  if (!password) return forward_error(std::move(password));
  r.protocol_version = *version;
  r.timeout_ms = *timeout;
  r.session_id = *id;
  if (*password) r.password = std::move(**password);
  // The read-only flag may be absent: with a 16-byte password the reply is 37 bytes with it and 36
  // without, and the shorter one keeps the default of ConnectResponse.
  if (in.remaining() > 0) {
    auto ro = in.read_bool();
    if (!ro) return forward_error(std::move(ro));
    r.read_only = *ro;
  }
  return r;
}

Bytes encode_request(std::int32_t xid, OpCode op, std::span<const std::uint8_t> body) {
  jute::Writer w;
  // The xid comes back in the reply header, which lets a reply be matched to its request. The body
  // follows without a length of its own.
  w.write_int(xid);
  w.write_int(static_cast<std::int32_t>(op));
  w.write_raw(body);
  return std::move(w).take();
}

Bytes encode_path_request(std::string_view path, bool watch) {
  jute::Writer w;
  w.write_string(path);
  w.write_bool(watch);
  return std::move(w).take();
}

Bytes encode_create_request(std::string_view path, std::span<const std::uint8_t> data, std::span<const Acl> acl,
                            CreateMode mode) {
  jute::Writer w;
  w.write_string(path);
  w.write_buffer(data);
  // The ACL list is a count followed by its entries, each as permissions, scheme and id. An empty
  // list still needs its count of 0, or the mode would be read in its place.
  w.write_int(static_cast<std::int32_t>(acl.size()));
  for (const auto& a : acl) {
    w.write_int(a.perms);
    w.write_string(a.scheme);
    w.write_string(a.id);
  }
  w.write_int(static_cast<std::int32_t>(mode));
  return std::move(w).take();
}

Bytes encode_delete_request(std::string_view path, std::int32_t version) {
  jute::Writer w;
  w.write_string(path);
  w.write_int(version);
  return std::move(w).take();
}

Bytes encode_add_watch_request(std::string_view path, AddWatchMode mode) {
  jute::Writer w;
  w.write_string(path);
  w.write_int(static_cast<std::int32_t>(mode));
  return std::move(w).take();
}

Bytes encode_set_watches2(const SetWatches2& s) {
  jute::Writer w;
  w.write_long(s.relative_zxid);
  // The five lists have no labels, so only their position tells the server which kind of watch a
  // path belongs to. An empty one is still written, as count 0.
  w.write_strings(s.data);
  w.write_strings(s.exist);
  w.write_strings(s.child);
  w.write_strings(s.persistent);
  w.write_strings(s.persistent_recursive);
  return std::move(w).take();
}

// Takes the caller's reader by reference and leaves it just after the 16 header bytes, so rest()
// is then the body. A non-zero err is passed on as data, not treated as a decode failure.
Result<ReplyHeader> decode_reply_header(jute::Reader& in) {
  auto xid = in.read_int();
  if (!xid) return forward_error(std::move(xid));
  auto zxid = in.read_long();
  if (!zxid) return forward_error(std::move(zxid));
  auto err = in.read_int();
  if (!err) return forward_error(std::move(err));
  return ReplyHeader{*xid, *zxid, *err};
}

Result<WatcherEvent> decode_watcher_event(jute::Reader& in) {
  auto type = in.read_int();
  if (!type) return forward_error(std::move(type));
  auto state = in.read_int();
  if (!state) return forward_error(std::move(state));
  auto path = in.read_string();
  if (!path) return forward_error(std::move(path));
  // A null path becomes an empty one. Type and state are cast unchecked, so numbers the enums do
  // not list are kept, and to_string prints them as numbers.
  return WatcherEvent{static_cast<EventType>(*type), static_cast<KeeperState>(*state), path->value_or("")};
}

Result<Stat> decode_stat(jute::Reader& in) {
  Stat s;
  // The pointer lists here and below stand in wire order, so their order matters and not that of
  // the struct. The groups take 32, 12, 8, 8 and 8 bytes, 68 in all.
  for (std::int64_t* f : {&s.czxid, &s.mzxid, &s.ctime, &s.mtime}) {
    auto v = in.read_long();
    if (!v) return forward_error(std::move(v));
    *f = *v;
  }
  for (std::int32_t* f : {&s.version, &s.cversion, &s.aversion}) {
    auto v = in.read_int();
    if (!v) return forward_error(std::move(v));
    *f = *v;
  }
  auto owner = in.read_long();
  if (!owner) return forward_error(std::move(owner));
  s.ephemeral_owner = *owner;
  for (std::int32_t* f : {&s.data_length, &s.num_children}) {
    auto v = in.read_int();
    if (!v) return forward_error(std::move(v));
    *f = *v;
  }
  auto pzxid = in.read_long();
  if (!pzxid) return forward_error(std::move(pzxid));
  s.pzxid = *pzxid;
  return s;
}

Result<GetDataResponse> decode_get_data_response(std::span<const std::uint8_t> body) {
  jute::Reader in(body);
  auto data = in.read_buffer();
  if (!data) return forward_error(std::move(data));
  // The stat follows the data on the wire, so the data has to be consumed first, even when it is
  // null and r.data stays as constructed.
  auto stat = decode_stat(in);
  if (!stat) return forward_error(std::move(stat));
  GetDataResponse r;
  if (*data) r.data = std::move(**data);
  r.stat = *stat;
  return r;
}

Result<std::vector<std::string>> decode_get_children_response(std::span<const std::uint8_t> body) {
  jute::Reader in(body);
  return in.read_strings("child name");
}

Result<std::string> decode_create_response(std::span<const std::uint8_t> body) {
  jute::Reader in(body);
  return in.read_required_string("created path");
}

}  // namespace kvex::zk
