// Request and response bodies of the node protocol: deletes, inserts and the
// two forms of the range query.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "kvex/error/error_report.hpp"
#include "kvex/error/server_error.hpp"
#include "kvex/proto/placement.hpp"
#include "kvex/proto/reader.hpp"
#include "kvex/rows/rows.hpp"

namespace kvex {

// The wire protocol spoken to storage nodes; it selects the range-query
// opcode and response layout.
enum class ProtoVersion : std::uint8_t { V1_0 = 0, V1_1 = 1 };

// A hyper-rectangle: one closed interval per dimension, stored as
// (lower, upper) pairs back to back, the way they go on the wire.
struct Hrect {
  std::vector<double> bounds;  // 2 × dimensions values

  std::size_t dims() const { return bounds.size() / 2; }
  static Hrect from_intervals(std::initializer_list<std::pair<double, double>> iv);
};

}  // namespace kvex

namespace kvex::proto {

namespace asio = boost::asio;

inline constexpr std::uint32_t OP_DELETE = 3;
inline constexpr std::uint32_t OP_INSERT = 5;
inline constexpr std::uint32_t OP_RANGE_QUERY_V1_0 = 6;
inline constexpr std::uint32_t OP_RANGE_QUERY_V1_1 = 9;

enum class RequestKind : std::uint8_t { Delete, Insert, RangeQuery };

// Rows to insert that lie in memory the request does not own: whole rows of
// `row_size` bytes, kept alive and unchanged by `owner` for as long as any
// exchange holds the request.
struct BorrowedRows {
  std::span<const std::uint8_t> bytes;
  std::uint64_t row_size = 0;
  std::shared_ptr<const void> owner;
};

// One operation as handed to the nodes. The payload is shared: every node of
// a fan-out sends the same bytes from the same place.
struct Request {
  RequestKind kind;
  std::string table;
  std::shared_ptr<const std::vector<Hrect>> hrects;  // Delete, RangeQuery
  std::shared_ptr<const Rows> rows;                  // Insert (or borrowed)
  std::optional<BorrowedRows> borrowed = std::nullopt;
};

// A request body ready for the gather-write. The pieces point into this
// object and into the request it was made from; both must outlive the write.
class EncodedRequest {
 public:
  std::uint32_t opcode() const { return opcode_; }
  std::vector<asio::const_buffer> pieces() const;

 private:
  friend Result<EncodedRequest> encode_request(const Request& req, ProtoVersion version);
  std::uint32_t opcode_ = 0;
  std::array<std::uint8_t, 4> name_len_{};
  std::string_view name_;
  ByteBuf fields_;                      // the hyper-rectangle list, or row count and size
  std::span<const std::uint8_t> rows_;  // insert: the row bytes, where they lie
};

Result<EncodedRequest> encode_request(const Request& req, ProtoVersion version);

// The encoded hyper-rectangle list: count, then per box its dimension count
// and its (lower, upper) pairs.
Result<ByteBuf> encode_hrects(const std::vector<Hrect>& boxes);

struct DeleteOutcome {
  bool negative;
  std::int64_t value;
  friend bool operator==(const DeleteOutcome&, const DeleteOutcome&) = default;
};
struct InsertOutcome {
  bool negative;
  std::uint64_t count;  // the node's value, clamped at 0
  friend bool operator==(const InsertOutcome&, const InsertOutcome&) = default;
};
// A node's answer to a range query: its rows, or the error status it sent.
using RangeOutcome = std::variant<Rows, ServerError>;

enum class RangeLayout : std::uint8_t { A, B };  // V1_0 chunks, V1_1 one block

asio::awaitable<Result<DeleteOutcome>> decode_delete_response(ByteReader& r, std::uint32_t size);
asio::awaitable<Result<InsertOutcome>> decode_insert_response(ByteReader& r, std::uint32_t size);
// With a slot, a layout-B row block is placed as the slot's placement says.
// `node` names the node that answers in the reports of answers whose rows
// disagree with the count they announced.
// The same decodes for a body that has all arrived, read in place with no
// coroutine: the same outcomes, checks and texts. A range answer is decoded
// so only where its rows are a small block of layout B (nothing otherwise:
// the coroutine reads it); `memo` keeps the row type it was last given.
Result<DeleteOutcome> decode_delete_here(std::span<const std::uint8_t> body);
Result<InsertOutcome> decode_insert_here(std::span<const std::uint8_t> body);
std::optional<Result<RangeOutcome>> decode_range_here(std::span<const std::uint8_t> body, RangeLayout layout,
                                                      const PlacementSlot* slot, std::string_view node,
                                                      RowTypeMemo* memo);

// Pieces of the range answers' decodes, shared with the streaming read:
// a row-type description (the row type named "record"); the trailer
// after a range answer's rows; "1 row", "2 rows".
asio::awaitable<Result<RowType>> read_row_type(BodyReader& b);
struct Trailer {
  std::string query_id;
  std::string row_type_name;
  std::uint64_t exec_time;
};
asio::awaitable<Result<Trailer>> read_trailer(BodyReader& b);
std::string counted(std::uint64_t n, std::string_view what);
// What comes before a layout-A answer's chunks: its status and message,
// its row type, and its chunk count (none with an error status).
struct ChunkedHead {
  std::uint32_t status = 0;
  std::string message;
  std::optional<RowType> rtype;
  std::uint32_t chunks = 0;
};
asio::awaitable<Result<ChunkedHead>> read_chunked_head(BodyReader& b);
// A layout-A answer's chunk count, believed only where the body has room
// for that many chunks and the trailer; then each chunk's length, k of
// `chunks`, believed only where it leaves room for the chunks to come and
// the trailer (otherwise the node sent fewer than it announced, and what is
// read is the trailer). `node` names the node in the failures.
Result<void> check_chunk_count(const BodyReader& b, std::uint32_t chunks, std::string_view node);
asio::awaitable<Result<std::uint32_t>> read_chunk_length(BodyReader& b, std::uint32_t k, std::uint32_t chunks,
                                                         std::string_view node);

asio::awaitable<Result<RangeOutcome>> decode_range_response(ByteReader& r, std::uint32_t size, RangeLayout layout,
                                                            const PlacementSlot* slot = nullptr,
                                                            std::string_view node = {});

}  // namespace kvex::proto
