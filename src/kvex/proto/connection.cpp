#include "kvex/proto/connection.hpp"

#include <algorithm>
#include <atomic>

#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kvex/error/utf8.hpp"
#include "kvex/proto/gather.hpp"
#include "kvex/proto/proto_error.hpp"
#include "kvex/util/text.hpp"

namespace kvex::proto {

using asio::awaitable;
using asio::ip::tcp;

// Members are initialised in the order the class declares them, so socket_ is ready when reader_
// and writer_ are built on it. The bulk executor is asked for once per connection; if the maker is
// unset or returns nothing, lends() stays false.
NodeConnection::NodeConnection(tcp::socket socket, ConnectOptions opts)
    : socket_(std::move(socket)),
      reader_(socket_, opts.resp_timeout),
      writer_(socket_),
      version_(opts.version),
      resp_timeout_(opts.resp_timeout),
      bulk_(opts.make_bulk_executor ? opts.make_bulk_executor() : std::nullopt) {}

std::string node_name(const NodeAddress& node) {
  return "Node(" + std::to_string(node.index) + ", " + quoted(node.addr, kMaxQuotedInput) + ")";
}

void NodeConnection::set_address(std::string_view addr) { name_ = "the node at " + quoted(addr, kMaxQuotedInput); }

awaitable<Result<void>> NodeConnection::send(std::uint32_t opcode, std::span<const asio::const_buffer> body) {
  // The idle limit counts the node's silence while we wait for its answer,
  // so the wait starts now, not when the connection last heard from it.
  reader_.rearm();
  began_ = false;
  co_return co_await write_request(writer_, guid_, opcode, body);
}

namespace {

// What a lent socket carries there and back. Whoever holds the descriptor
// last closes it; the counts are the borrower's, read by the lender even
// when it stopped waiting.
struct Lent {
  int fd = -1;
  std::vector<std::uint8_t> buffered;  // received, not read yet
  Guid guid;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  RowTypeMemo said;                            // what the answer said at its end
  std::shared_ptr<ExchangeCounters> counters;  // the lender's, counted by the borrower
  ~Lent() {
    if (fd >= 0) ::close(fd);
  }
};

Result<Outcome> io_failure(const boost::system::error_code& ec) {
  return std::unexpected(ErrorReport::from_io(io_error_from(ec)));
}

}  // namespace

awaitable<Result<Outcome>> NodeConnection::lend(Transfer transfer) {
  boost::system::error_code ec;
  const auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) co_return io_failure(ec);
  auto lent = std::make_shared<Lent>();
  lent->guid = guid_;
  lent->counters = counters_;
  lent->buffered = reader_.take_buffered();
  lent->fd = socket_.release(ec);
  if (ec) co_return io_failure(ec);
  Operation<Outcome> there = [lent, protocol, timeout = resp_timeout_,
                              transfer = std::move(transfer)]() -> awaitable<Result<Outcome>> {
    tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    s.assign(protocol, lent->fd, ec);
    if (ec) co_return io_failure(ec);
    lent->fd = -1;
    SocketReader r(s, timeout);
    r.put_back(lent->buffered);
    SocketWriter w(s);
    r.count_into(lent->counters.get());
    w.count_into(lent->counters.get());
    auto out = co_await transfer(r, w, lent->guid);
    lent->sent = w.sent();
    lent->received = r.received();
    lent->said.query_id = std::move(r.row_types()->query_id);
    lent->said.exec_time = r.row_types()->exec_time;
    if (!out) co_return out;
    lent->buffered = r.take_buffered();
    lent->fd = s.release(ec);
    if (ec) co_return io_failure(ec);
    co_return out;
  };
  auto out = co_await run_on(*bulk_, std::move(there));
  lent_sent_ += lent->sent;
  lent_received_ += lent->received;
  if (!out) co_return out;
  socket_.assign(protocol, lent->fd, ec);
  if (ec) co_return io_failure(ec);
  lent->fd = -1;
  guid_ = lent->guid;
  reader_.put_back(lent->buffered);
  reader_.row_types()->query_id = std::move(lent->said.query_id);
  reader_.row_types()->exec_time = lent->said.exec_time;
  co_return out;
}

namespace {

// "host:port" or "[v6]:port"; the port must be a number.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view s) {
  std::string_view host, port;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    // For "[::1]:9000" the bracket closes at index 4 and index 5 must be the colon, giving "::1"
    // and "9000". The size test keeps that index inside the text.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  // Five digits at most keep the sum below 100000, so it cannot overflow and "70000" is caught by
  // the range check. It also means the later std::stoi cannot throw.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

awaitable<Result<std::shared_ptr<NodeConnection>>> connect_node(std::string addr, ConnectOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  const auto hp = split_host_port(addr);
  if (!hp)
    co_return std::unexpected(ErrorReport::from_io(
        IoError{IoErrorKind::InvalidData, fmt::format("invalid node address: {}", shown(addr)), {}}));
  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(hp->first, ec);
  if (!ec) {
    candidates.emplace_back(ip, static_cast<unsigned short>(std::stoi(hp->second)));
  } else {
    // The resolver runs the system lookup on a thread of its own.
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second, asio::as_tuple(asio::use_awaitable));
    if (rec && rec != asio::error::host_not_found && rec != asio::error::host_not_found_try_again)
      co_return std::unexpected(ErrorReport::from_io(io_error_from(rec)));
    for (const auto& e : results) candidates.push_back(e.endpoint());
  }
  auto conn = co_await connect_first(std::move(candidates), opts);
  if (conn) (*conn)->set_address(addr);
  co_return conn;
}

awaitable<Result<std::shared_ptr<NodeConnection>>> connect_first(std::vector<tcp::endpoint> candidates,
                                                                 ConnectOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  if (candidates.empty())
    co_return std::unexpected(
        ErrorReport::from_io(IoError{IoErrorKind::InvalidData, "could not resolve to any address", {}}));
  boost::system::error_code last;
  for (const auto& ep : candidates) {
    // A new socket for each candidate, so a failed attempt leaves no state behind for the next.
    tcp::socket s(opts.make_executor ? opts.make_executor() : ex);
    auto [cec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      // The list is not empty, so when the loop runs out every attempt has failed and this holds
      // the error of the last one.
      last = cec;
      continue;
    }
    // Turns off Nagle's algorithm, so small requests are not held back. A failure here ends the
    // whole attempt rather than moving on to the next address.
    s.set_option(tcp::no_delay(true), cec);
    if (cec) co_return std::unexpected(ErrorReport::from_io(io_error_from(cec)));
    if (!opts.make_executor) co_return std::make_shared<NodeConnection>(std::move(s), opts);
    // Its idle timer may be about to run on its own executor: it ends there.
    co_return std::shared_ptr<NodeConnection>(new NodeConnection(std::move(s), opts), [](NodeConnection* c) {
      // dispatch deletes at once when already running on that executor and queues the deletion
      // otherwise.
      auto cex = c->executor();
      asio::dispatch(cex, [c] { delete c; });
    });
  }
  co_return std::unexpected(ErrorReport::from_io(io_error_from(last)));
}

awaitable<Result<ConnectionSet>> connect_all(const std::vector<NodeAddress>& nodes, ConnectOptions opts) {
  std::vector<Operation<std::shared_ptr<NodeConnection>>> ops;
  ops.reserve(nodes.size());
  for (const auto& n : nodes) ops.emplace_back([addr = n.addr, opts] { return connect_node(addr, opts); });
  auto r = co_await gather(std::move(ops));
  if (!r) co_return std::unexpected(std::move(r.error()).context(TcpConnectFailed{}));
  for (std::size_t i = 0; i < nodes.size(); ++i) (*r)[i]->set_node(nodes[i]);
  co_return std::move(*r);
}

namespace {

// The answer to the request just sent: its body is read here, or where the
// connection lends its socket when it is large.
awaitable<Result<Outcome>> read_answer(NodeConnection& conn, RequestKind kind, const PlacementSlot* slot) {
  auto size = co_await conn.read_header();
  if (!size) co_return forward_error(std::move(size));
  conn.answer_began(*size);
  // An answer that has arrived whole with its header, as small ones do, is
  // read where it lies.
  if (const auto here = conn.reader().peek(); here.size() >= *size) {
    if (auto done =
            decode_here(here.first(*size), kind, conn.version(), slot, conn.name(), conn.reader().row_types())) {
      conn.reader().skip(*size);
      co_return std::move(*done);
    }
  }
  if (!conn.lends() || *size < kLendBytes)
    co_return co_await read_response_body(conn.reader(), *size, kind, conn.version(), slot, conn.name());
  std::optional<PlacementSlot> where;
  if (slot) where = *slot;
  // Made before the co_await: a lambda with captures made inside one is
  // destroyed twice by this compiler.
  NodeConnection::Transfer body = [size = *size, kind, version = conn.version(), where, name = conn.name()](
                                      ByteReader& r, ByteWriter&, Guid&) -> awaitable<Result<Outcome>> {
    co_return co_await read_response_body(r, size, kind, version, where ? &*where : nullptr, name);
  };
  co_return co_await conn.lend(std::move(body));
}

}  // namespace

awaitable<Result<Outcome>> NodeConnection::exchange_small(std::uint32_t opcode,
                                                          std::span<const asio::const_buffer> body, RequestKind kind,
                                                          const PlacementSlot* slot) {
  reader_.rearm();
  began_ = false;
  guid_ = guid_.next();
  std::uint64_t body_len = 0;
  for (const auto& b : body) body_len += b.size();
  auto header = encode_request_header(guid_, opcode, body_len);
  if (!header) co_return forward_error(std::move(header));
  header_ = *header;
  // Header and body in one gather-write, taken by the socket at once as a
  // small request is; the rest, if any, is written as send() writes.
  std::array<asio::const_buffer, 8> few;
  std::vector<asio::const_buffer> many;
  std::span<asio::const_buffer> pieces;
  if (body.size() + 1 <= few.size()) {
    few[0] = asio::const_buffer(header_.data(), header_.size());
    std::copy(body.begin(), body.end(), few.begin() + 1);
    pieces = std::span(few.data(), body.size() + 1);
  } else {
    many.emplace_back(header_.data(), header_.size());
    many.insert(many.end(), body.begin(), body.end());
    pieces = many;
  }
  auto wrote = writer_.write_now(pieces);
  if (!wrote) co_return std::unexpected(std::move(wrote.error()).context(ProtoError::raw_write_failed()));
  if (*wrote < kRequestHeaderSize + body_len) {
    // Past what was written, piece by piece.
    std::vector<asio::const_buffer> rest;
    std::size_t skip = *wrote;
    for (const auto& p : pieces) {
      if (skip >= p.size()) {
        skip -= p.size();
        continue;
      }
      rest.push_back(p + skip);
      skip = 0;
    }
    if (auto r = co_await writer_.write_all(rest); !r)
      co_return std::unexpected(std::move(r.error()).context(ProtoError::raw_write_failed()));
  }
  // The answer: its header and, for a small one, its body come together.
  for (;;) {
    const auto here = reader_.peek();
    if (here.size() >= kResponseHeaderSize) {
      const Guid got = Guid::from_bytes(std::span<const std::uint8_t, 16>(here.data(), 16));
      const std::uint64_t whole = kResponseHeaderSize + std::uint64_t{load_le<std::uint32_t>(here.data() + 16)};
      answer_began(static_cast<std::uint32_t>(whole - kResponseHeaderSize));
      if (!(got == guid_) || whole > SocketReader::kCapacity) break;
      if (here.size() >= whole) {
        const auto body = here.subspan(kResponseHeaderSize, static_cast<std::size_t>(whole - kResponseHeaderSize));
        auto done = decode_here(body, kind, version_, slot, name_, reader_.row_types());
        if (!done) break;
        reader_.skip(static_cast<std::size_t>(whole));
        co_return std::move(*done);
      }
    }
    const bool header_here = here.size() >= kResponseHeaderSize;
    auto more = co_await reader_.fill();
    // Said as the general way says it: a read of the header, or of the body.
    if (!more)
      co_return std::unexpected(
          std::move(more.error())
              .context(header_here ? ProtoError::raw_read_failed() : ProtoError::header_read_failed()));
    if (*more == 0) break;  // the stream ended: said as a header read says it
  }
  // Not one read where it lies (a large answer, or another GUID): the
  // general way, from the header on, with its checks and texts.
  co_return co_await read_answer(*this, kind, slot);
}

awaitable<Result<Outcome>> exchange(NodeConnection& conn, const Request& req, const PlacementSlot* slot) {
  auto enc = encode_request(req, conn.version());
  if (!enc) co_return forward_error(std::move(enc));
  const auto pieces = enc->pieces();
  auto out = co_await conn.exchange_small(enc->opcode(), pieces, req.kind, slot);
  conn.exchange_ended();
  co_return out;
}

awaitable<Result<Outcome>> exchange(NodeConnection& conn, std::shared_ptr<const Request> req,
                                    const PlacementSlot* slot) {
  auto enc = encode_request(*req, conn.version());
  if (!enc) co_return forward_error(std::move(enc));
  std::uint64_t size = 0;
  for (const auto& p : enc->pieces()) size += p.size();
  if (const auto& c = conn.counters()) c->request_bytes.store(kRequestHeaderSize + size, std::memory_order_relaxed);
  if (!conn.lends() || size < kLendBytes) {
    const auto pieces = enc->pieces();
    auto out = co_await conn.exchange_small(enc->opcode(), pieces, req->kind, slot);
    conn.exchange_ended();
    co_return out;
  }
  // The encoded request points into itself and into the request: the
  // transfer owns both.
  auto shared = std::make_shared<EncodedRequest>(std::move(*enc));
  std::optional<PlacementSlot> where;
  if (slot) where = *slot;
  NodeConnection::Transfer both = [req, shared, version = conn.version(), where, name = conn.name()](
                                      ByteReader& r, ByteWriter& w, Guid& guid) -> awaitable<Result<Outcome>> {
    const auto pieces = shared->pieces();
    if (auto sent = co_await write_request(w, guid, shared->opcode(), pieces); !sent)
      co_return forward_error(std::move(sent));
    co_return co_await read_response(r, guid, req->kind, version, where ? &*where : nullptr, name);
  };
  auto out = co_await conn.lend(std::move(both));
  conn.exchange_ended();
  co_return out;
}

awaitable<Result<std::vector<Outcome>>> fan_out(std::vector<Job> jobs) {
  std::vector<Operation<Outcome>> ops;
  ops.reserve(jobs.size());
  const bool placed =
      jobs.size() > 1 && std::all_of(jobs.begin(), jobs.end(), [](const Job& j) {
        return j.request->kind == RequestKind::RangeQuery && range_layout(j.conn->version()) == RangeLayout::B;
      });
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Placement> placement;
  if (placed) placement = std::make_shared<Placement>(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    // Each exchange owns its connection and request, so an abandoned one
    // never touches what the caller has already let go.
    PlacementSlot slot{placement, i};
    Operation<Outcome> op = [conn = j.conn, req = j.request, slot]() -> awaitable<Result<Outcome>> {
      const PlacementSlot* where = slot.placement ? &slot : nullptr;
      if (!conn->meter()) co_return co_await exchange(*conn, req, where);
      auto run = [&] { return exchange(*conn, req, where); };
      co_return co_await metered<Outcome>(*conn, run);
    };
    // A connection with an executor of its own is read there, beside the
    // others.
    if (j.conn->executor() == ex)
      ops.push_back(std::move(op));
    else
      ops.emplace_back([cex = j.conn->executor(), op = std::move(op)] { return run_on(cex, op); });
  }
  co_return co_await gather(std::move(ops));
}

}  // namespace kvex::proto
