// ZooKeeper reply and notification frames: every decoder either reads a
// record or fails with an error value, whatever the bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kvex/zk/path.hpp"
#include "kvex/zk/records.hpp"

using namespace kvex::zk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);

  // A frame after the handshake: reply header, then a notification or a body.
  jute::Reader in(payload);
  if (auto h = decode_reply_header(in)) {
    if (h->xid == kNotificationXid) {
      if (auto ev = decode_watcher_event(in)) {
        const Chroot root("/app");
        (void)root.to_client(ev->path);
        (void)validate_path(ev->path);
      }
    } else {
      (void)decode_get_data_response(in.rest());
      (void)decode_get_children_response(in.rest());
      (void)decode_create_response(in.rest());
    }
    if (in.position() > size) std::abort();
  }

  // The handshake answer.
  if (auto r = decode_connect_response(payload)) {
    if (r->password.size() > size) std::abort();
  }
  return 0;
}
