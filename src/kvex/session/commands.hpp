// The commands handles send a session, each with the place its answer goes
// to. Every command that can take long carries the moment it must be
// answered by.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kvex/proto/messages.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/schema/schema.hpp"
#include "kvex/session/call_progress.hpp"
#include "kvex/session/oneshot.hpp"
#include "kvex/session/scan.hpp"
#include "kvex/session/session.hpp"

namespace kvex::detail {

using Clock = std::chrono::steady_clock;

struct StatusCmd {
  Replier<LoopStatus> reply;
};
struct ListNodesCmd {
  Replier<Reply<std::vector<Node>>> reply;
};
struct ClusterNodesCmd {
  Replier<Reply<ClusterNodes>> reply;
};
struct ListTablesCmd {
  Replier<Reply<std::vector<Schema>>> reply;
};
struct TableSchemaCmd {
  std::string name;
  Replier<Reply<Schema>> reply;
};
struct CreateTableCmd {
  Schema schema;
  Clock::time_point deadline;
  Replier<Reply<bool>> reply;
};
struct DropTableCmd {
  std::string name;
  Clock::time_point deadline;
  Replier<Reply<bool>> reply;
};
// Rows ready to send, or the bytes of whole rows still to be made into rows
// of the table's row type.
struct InsertRowsCmd {
  std::string table;
  std::variant<std::shared_ptr<const Rows>, std::shared_ptr<ByteBuf>, BorrowedBytes> rows;
  Clock::time_point deadline;
  Replier<Reply<std::uint64_t>> reply;
  std::shared_ptr<CallProgress> progress = nullptr;
};
struct DeleteRowsCmd {
  std::string table;
  std::shared_ptr<const std::vector<Hrect>> boxes;
  Clock::time_point deadline;
  Replier<Reply<std::uint64_t>> reply;
  std::shared_ptr<CallProgress> progress = nullptr;
};
struct RangeQueryCmd {
  std::string table;
  std::shared_ptr<const std::vector<Hrect>> boxes;
  Clock::time_point deadline;
  Replier<Reply<Rows>> reply;
  std::shared_ptr<CallProgress> progress = nullptr;
};
// A range query whose rows go into `channel` as they arrive; the reply is
// its end (the rows received), which the channel is told.
struct ScanCmd {
  std::string table;
  std::shared_ptr<const std::vector<Hrect>> boxes;
  // Further parts of the scan, each asked of the nodes once the part before
  // it has ended.
  std::vector<std::shared_ptr<const std::vector<Hrect>>> then;
  Clock::time_point deadline;
  std::uint64_t batch_rows;
  std::shared_ptr<ScanChannel> channel;
  Replier<Reply<std::uint64_t>> reply;
};
struct StopCmd {};

using Command = std::variant<StatusCmd, ListNodesCmd, ClusterNodesCmd, ListTablesCmd, TableSchemaCmd, CreateTableCmd,
                             DropTableCmd, InsertRowsCmd, DeleteRowsCmd, RangeQueryCmd, ScanCmd, StopCmd>;

// "Data(RangeQuery { table: \"t\", hrects: 1 })", as the debug log shows it.
std::string command_text(const Command& c);
// Whether the caller of a command has stopped waiting for its answer.
bool abandoned(const Command& c);
// Commands that may take long: data operations and table writes.
bool long_running(const Command& c);

}  // namespace kvex::detail
