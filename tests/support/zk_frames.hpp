// What a ZooKeeper server sends, as payloads (the length prefix left off):
// a reply header with its body, and a watch notification. For scripted
// servers and for tests that feed the client's core by hand.
#pragma once

#include <cstdint>
#include <string>

#include "kvex/zk/records.hpp"

namespace kvex::testing {

inline zk::Bytes zk_reply(std::int32_t xid, std::int64_t zxid, std::int32_t err, const zk::Bytes& body = {}) {
  zk::jute::Writer w;
  w.write_int(xid);
  w.write_long(zxid);
  w.write_int(err);
  w.write_raw(body);
  return std::move(w).take();
}

inline zk::Bytes zk_event(zk::EventType t, const std::string& path,
                          zk::KeeperState state = zk::KeeperState::SyncConnected) {
  zk::jute::Writer w;
  w.write_int(zk::kNotificationXid);
  w.write_long(-1);
  w.write_int(0);
  w.write_int(static_cast<std::int32_t>(t));
  w.write_int(static_cast<std::int32_t>(state));
  w.write_string(path);
  return std::move(w).take();
}

}  // namespace kvex::testing
