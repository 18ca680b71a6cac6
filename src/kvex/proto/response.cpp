/*
 * Turns one node response into an Outcome. read_response takes the header first, because the
 * body's size comes from it, and passes that size to read_response_body. That function and
 * decode_here both pick a decoder by request kind, one pulling bytes through a ByteReader, the
 * other working on a body already in memory. The kind must be that of the request, since nothing
 * here checks it against the bytes.
 */
#include "kvex/proto/response.hpp"

#include "kvex/proto/proto_error.hpp"

namespace kvex::proto {

asio::awaitable<Result<Outcome>> read_response(ByteReader& r, Guid expected, RequestKind kind, ProtoVersion version,
                                               const PlacementSlot* slot, std::string_view node) {
  auto size = co_await read_response_header(r, expected);
  if (!size) co_return forward_error(std::move(size));
  co_return co_await read_response_body(r, *size, kind, version, slot, node);
}

std::optional<Result<Outcome>> decode_here(std::span<const std::uint8_t> body, RequestKind kind, ProtoVersion version,
                                           const PlacementSlot* slot, std::string_view node, RowTypeMemo* memo) {
  switch (kind) {
    case RequestKind::Delete: {
      auto d = decode_delete_here(body);
      if (!d) return forward_error(std::move(d));
      return Outcome{*d};
    }
    case RequestKind::Insert: {
      auto i = decode_insert_here(body);
      if (!i) return forward_error(std::move(i));
      return Outcome{*i};
    }
    case RequestKind::RangeQuery: {
      auto q = decode_range_here(body, range_layout(version), slot, node, memo);
      // An empty optional only sends the caller to read_response_body, while a held error is
      // final. Hence the two tests, and the double dereference that reaches the RangeOutcome.
      if (!q) return std::nullopt;
      if (!*q) return forward_error(std::move(*q));
      return Outcome{std::move(**q)};
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<Outcome>> read_response_body(ByteReader& r, std::uint32_t size, RequestKind kind,
                                                    ProtoVersion version, const PlacementSlot* slot,
                                                    std::string_view node) {
  switch (kind) {
    case RequestKind::Delete: {
      auto d = co_await decode_delete_response(r, size);
      if (!d) co_return forward_error(std::move(d));
      co_return Outcome{*d};
    }
    case RequestKind::Insert: {
      auto i = co_await decode_insert_response(r, size);
      if (!i) co_return forward_error(std::move(i));
      co_return Outcome{*i};
    }
    case RequestKind::RangeQuery: {
      auto q = co_await decode_range_response(r, size, range_layout(version), slot, node);
      if (!q) co_return forward_error(std::move(q));
      co_return Outcome{std::move(*q)};
    }
  }
  // Reached only by a kind outside the three cases; the body is then left unread.
  co_return fail(InvalidRequest{"unknown request kind"});
}

}  // namespace kvex::proto
