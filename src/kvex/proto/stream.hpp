// A range query's answer read as it arrives, a batch of rows at a time,
// for results larger than memory: each batch goes to a sink that takes it
// only as fast as its consumer goes, and the socket is not read meanwhile,
// so TCP holds the node back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kvex/error/error_report.hpp"
#include "kvex/error/server_error.hpp"
#include "kvex/proto/connection.hpp"
#include "kvex/proto/messages.hpp"
#include "kvex/proto/reader.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex::proto {

// Where one node's streamed rows go. Called on the executor that reads the
// node, one call at a time.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  // The answer's header has come: the size of its body, and the rows it
  // announces where the answer says before its rows (a block answer).
  virtual void announced(std::uint64_t body_bytes, std::optional<std::uint64_t> rows) = 0;
  // A batch of whole rows of the table's row type, and the body's bytes
  // read so far. Resumes once the batch is taken; a failure (the consumer
  // has gone) ends the read.
  virtual asio::awaitable<Result<void>> put(Rows batch, std::uint64_t body_bytes_read) = 0;
};

// How a streamed answer ended well: every row it announced has been put.
struct StreamEnd {
  std::uint64_t rows = 0;
  std::uint64_t body_bytes = 0;
  std::string query_id;
  std::uint64_t exec_time = 0;
};
using StreamOutcome = std::variant<StreamEnd, ServerError>;

// At most this many bytes of rows in one batch, whatever the row count
// asked for (rows of variable length can be long).
inline constexpr std::uint64_t kMaxBatchBytes = std::uint64_t{64} << 20;

struct StreamSpec {
  // The table's row type: every batch has it, and an answer describing
  // rows laid out otherwise fails.
  RowType rows;
  std::uint64_t batch_rows = 65536;
  std::string node;  // how reports name the node
};

// Reads a range answer's body of `size` bytes as it arrives.
asio::awaitable<Result<StreamOutcome>> stream_range_body(ByteReader& r, std::uint32_t size, RangeLayout layout,
                                                         const StreamSpec& spec, BatchSink& sink);

// Sends `req` (a range query) on `conn` and streams its answer into `sink`;
// a large answer is read where the connection lends its large transfers.
// The connection is left usable only after a clean end. A lent read may
// outlast a cancelled caller a moment: it shares the row type it reads
// for and the sink.
asio::awaitable<Result<StreamOutcome>> stream_range(NodeConnection& conn, std::shared_ptr<const Request> req,
                                                    std::shared_ptr<const StreamSpec> spec,
                                                    std::shared_ptr<BatchSink> sink);

}  // namespace kvex::proto
