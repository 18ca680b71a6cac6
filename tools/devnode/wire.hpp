// The node's side of the protocol: reading request frames and writing the
// response bodies the driver decodes.
//
// Request:  GUID (16) | size (u32: opcode and body) | opcode (u32) | body
// Response: GUID (16, the request's) | size (u32: body) | body
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/proto/messages.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex::devnode {

inline constexpr std::size_t kRequestHeaderSize = 24;
inline constexpr std::size_t kResponseHeaderSize = 20;

struct RequestHeader {
  std::array<std::uint8_t, 16> guid{};
  std::uint32_t size = 0;  // opcode and body
  std::uint32_t opcode = 0;

  // Bytes after the opcode; the size must be at least 4.
  std::uint32_t body_size() const { return size - 4; }
};

RequestHeader parse_request_header(std::span<const std::uint8_t, kRequestHeaderSize> bytes);

// The table name of a copy request: a range query that node `index` sends
// the neighbour that holds shard `shard` with it, for every row that
// neighbour holds of `table`, whatever the registrations say, when it
// registers. `holds_rows` tells whether the asking node still holds rows of
// that shard from a term of its own (it lost its registration, not its
// memory), so that a neighbour that does not answer either can tell whether
// its rows are any better. No table name holds a "/".
std::string copy_request_name(std::int32_t index, std::uint64_t shard, bool holds_rows, std::string_view table);
struct CopyRequest {
  std::int32_t index;
  std::uint64_t shard;
  bool holds_rows;
  std::string table;
};
// The parts of a copy request's table name; nothing for other names.
std::optional<CopyRequest> parse_copy_request(std::string_view name);
// The message of the answer to a copy request from a node that does not
// answer clients and holds no rows of the shard that could be better than
// the asker's: the asker keeps what it holds.
inline constexpr std::string_view kNothingNewerToCopy = "no rows of the shard newer than the asking node's";

// A request the node cannot read; its connection is closed.
struct MalformedRequest {
  std::string text;
  std::string message() const { return text; }
};

// The body of a delete or a range query.
struct BoxRequest {
  std::string table;
  std::vector<Hrect> boxes;
};

// Every length and count is checked against the bytes that are there before
// anything is allocated; the body must be used up exactly.
Result<BoxRequest> parse_box_request(std::span<const std::uint8_t> body);

// The code by which the node names a column type, when it has one.
std::optional<std::uint32_t> type_code(const LogicalType& t);

// Little-endian writers for response bodies.
void put_u32(ByteBuf& b, std::uint32_t v);
void put_u64(ByteBuf& b, std::uint64_t v);
void put_text(ByteBuf& b, std::string_view s);
// Column count, then per column its name, type code and nullable flag. Every
// column of a table has a code.
void put_row_type(ByteBuf& b, const RowType& rt);

std::array<std::uint8_t, kResponseHeaderSize> response_header(const std::array<std::uint8_t, 16>& guid,
                                                              std::uint32_t size);

// A range-query response around its row data: `head` goes before the rows,
// `tail` after them. Layout A (opcode 6) sends the rows as chunks, each with
// its length in front; layout B (opcode 9) as one block.
struct RangeFrame {
  ByteBuf head, tail;
  std::uint32_t body_size = 0;
};

struct RangeAnswer {
  proto::RangeLayout layout;
  std::uint32_t status = 0;  // 0: the rows below
  std::string message;
  const RowType* rtype = nullptr;  // the rows' type; none for an error
  std::string row_type_name;
  std::string query_id;
  std::uint64_t exec_time = 0;
  std::uint64_t rows = 0;
  std::uint64_t data_bytes = 0;
  std::uint64_t chunks = 0;  // layout A
};

// Nothing when the answer does not fit the protocol's 32-bit fields.
std::optional<RangeFrame> encode_range_frame(const RangeAnswer& a);

}  // namespace kvex::devnode
