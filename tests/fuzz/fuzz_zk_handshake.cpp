// The ZooKeeper handshake from the client's side, fed whatever a server may
// send: the answer to the ConnectRequest (frame length, ConnectResponse, the
// session check), then the frames that follow it, read through the same frame
// reader the client uses, with reads cut at arbitrary points. Every outcome is
// a session granted as asked or an error value; nothing is allocated beyond
// the frame limits.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "kvex/error/utf8.hpp"
#include "kvex/zk/error.hpp"
#include "kvex/zk/frame_reader.hpp"
#include "kvex/zk/path.hpp"
#include "kvex/zk/records.hpp"
#include "support/async_run.hpp"
#include "support/scripted_stream.hpp"

using namespace kvex::zk;

namespace {

constexpr std::int64_t kOurSession = 0x1234'5678'9abc'def0;
constexpr std::size_t kMaxFrame = 64 * 1024;  // frames after the handshake
constexpr int kMaxFrames = 8;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// What the client does with one frame after the handshake.
void handle_frame(std::span<const std::uint8_t> payload) {
  jute::Reader in(payload);
  auto h = decode_reply_header(in);
  if (!h) return;
  if (h->xid == kNotificationXid) {
    if (auto ev = decode_watcher_event(in)) {
      (void)to_string(ev->type);
      (void)to_string(ev->state);
      const Chroot root("/app");
      (void)root.to_client(ev->path);
    }
    return;
  }
  if (h->err != 0) {
    (void)zk_error(static_cast<ErrorCode>(h->err)).to_string();
    return;
  }
  (void)decode_get_data_response(in.rest());
  (void)decode_get_children_response(in.rest());
  (void)decode_create_response(in.rest());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: how reads are cut and whether this is a reconnect; second:
  // where the connection fails (0: never).
  const std::size_t max_piece = 1 + (data[0] & 0x3f);
  const bool vary = data[0] & 0x40;
  const std::int64_t session = (data[0] & 0x80) ? kOurSession : 0;
  const std::size_t fail_at = data[1];
  std::vector<std::uint8_t> server(data + 2, data + size);
  const std::size_t n = server.size();

  std::uint32_t seed = data[0] * 2654435761u + data[1] + 1;
  auto pieces = [&]() -> std::size_t {
    if (!vary) return max_piece;
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return 1 + seed % max_piece;
  };
  static auto& run = *new kvex::testing::AsyncRunner;  // one event loop for every input
  kvex::testing::ScriptedStream stream(run.executor(), server, pieces);
  if (fail_at) stream.fail_at(fail_at - 1);
  const std::size_t delivered = fail_at ? std::min(n, fail_at - 1) : n;

  auto r = run.run(read_handshake_reply(stream, session, "zk1:2181"));
  if (stream.position() > delivered) std::abort();
  if (!r) {
    if (r.error().frames().empty() || kvex::check_utf8(r.error().to_string())) std::abort();
    // A head announcing more than the limit is refused before its payload is read.
    if (delivered >= 4) {
      const auto len = static_cast<std::int32_t>(be32(server.data()));
      const bool too_long = len < 0 || static_cast<std::size_t>(len) > kMaxHandshakeFrame;
      if (too_long && stream.position() != 4) std::abort();
    }
    return 0;
  }
  // Granted: a live timeout, and our own session when we asked for it back.
  if (r->timeout_ms <= 0) std::abort();
  if (session != 0 && r->session_id != session) std::abort();
  // Exactly one frame was read, and it held at least the fixed fields.
  const std::size_t len = be32(server.data());
  if (len > kMaxHandshakeFrame || len < 20 || stream.position() != 4 + len) std::abort();
  if (r->password.size() > len - 20) std::abort();
  // The password goes back to the server on the next reconnect.
  ConnectRequest again;
  again.session_id = r->session_id;
  again.password = r->password;
  if (frame(encode_connect_request(again)).size() != 33 + r->password.size()) std::abort();

  for (int k = 0; k < kMaxFrames; ++k) {
    const std::size_t at = stream.position();
    auto f = run.run(read_frame(stream, kMaxFrame, "reading from zk1:2181"));
    if (!f) {
      if (kvex::check_utf8(f.error().to_string())) std::abort();
      break;
    }
    if (f->size() > kMaxFrame || stream.position() != at + 4 + f->size()) std::abort();
    handle_frame(*f);
  }
  return 0;
}
