// One node response as it comes off the stream: the header, whose GUID must
// be the request's, then the body laid out as the request's kind (and, for
// range queries, the protocol version) says.
#pragma once

#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kvex/error/error_report.hpp"
#include "kvex/proto/framing.hpp"
#include "kvex/proto/messages.hpp"
#include "kvex/proto/reader.hpp"

namespace kvex::proto {

using Outcome = std::variant<DeleteOutcome, InsertOutcome, RangeOutcome>;

// The range-query layout a protocol version answers with.
inline RangeLayout range_layout(ProtoVersion v) { return v == ProtoVersion::V1_0 ? RangeLayout::A : RangeLayout::B; }

// Reads the response to a request of `kind` sent with GUID `expected`. On
// success the whole declared body has been read, so the stream is at the
// next response. A slot places a range query's row block (see Placement);
// `node` names the node that answers (see decode_range_response).
asio::awaitable<Result<Outcome>> read_response(ByteReader& r, Guid expected, RequestKind kind, ProtoVersion version,
                                               const PlacementSlot* slot = nullptr, std::string_view node = {});

// The body of a response that has all arrived, decoded in place with the
// outcomes, checks and texts of read_response_body; nothing where that one
// must read it (a large or placed block, or layout A).
std::optional<Result<Outcome>> decode_here(std::span<const std::uint8_t> body, RequestKind kind, ProtoVersion version,
                                           const PlacementSlot* slot, std::string_view node, RowTypeMemo* memo);

// The body of `size` bytes that follows a response header.
asio::awaitable<Result<Outcome>> read_response_body(ByteReader& r, std::uint32_t size, RequestKind kind,
                                                    ProtoVersion version, const PlacementSlot* slot = nullptr,
                                                    std::string_view node = {});

}  // namespace kvex::proto
