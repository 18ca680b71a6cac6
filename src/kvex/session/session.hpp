// A client session: one task on the shared runtime that owns the connection
// to the coordination service, the cluster view and the node connections,
// and serves the commands that handles send it, one at a time.
//
// A SessionHandle is the only link to the task. Copies share one place in
// the command channel; when every copy is gone the task ends. Every
// operation exists as a blocking call (any thread) and as a call that
// returns at once and later hands the reply to a callback, which runs on a
// runtime thread: it must be quick and must not block.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvex/coord/coordinator.hpp"
#include "kvex/error/server_error.hpp"
#include "kvex/proto/messages.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/schema/schema.hpp"
#include "kvex/session/config.hpp"

namespace kvex {

using coord::Node;

enum class SchemaCommandError : std::uint8_t { ConnectionClosed = 0, CreateTableFailed = 1, DropTableFailed = 2 };
enum class DataCommandError : std::uint8_t {
  DeleteFailed = 0,
  InsertFailed = 1,
  SessionEnded = 2,
  CurrentlyUnavailable = 3,
};

// "Connection closed", "Create table failed", ...
const char* to_string(SchemaCommandError e);
const char* to_string(DataCommandError e);

struct LoopStatus {
  enum class Kind : std::uint8_t { Disconnected, Connected, Failed, Stopped };
  Kind kind = Kind::Disconnected;
  std::string text;  // Failed: the printed report

  static LoopStatus failed(std::string why) { return {Kind::Failed, std::move(why)}; }
  // "Connected", "Failed(\"...\")".
  std::string to_string() const;
  friend bool operator==(const LoopStatus&, const LoopStatus&) = default;
};

template <class T>
using SchemaReply = std::expected<T, SchemaCommandError>;
template <class T>
using DataReply = std::expected<T, DataCommandError>;
using RangeReply = std::expected<Rows, ServerError>;

template <class T>
using Callback = std::function<void(T)>;

namespace detail {
struct SenderRef;
}

class SessionHandle {
 public:
  // Blocking calls.
  LoopStatus status() const;
  SchemaReply<std::vector<Node>> list_nodes() const;
  SchemaReply<std::vector<Schema>> list_tables() const;
  SchemaReply<bool> create_table(Schema schema) const;
  SchemaReply<bool> drop_table(std::string name) const;
  DataReply<std::uint64_t> insert_rows(std::string table, Rows rows) const;
  DataReply<std::uint64_t> delete_rows(std::string table, std::vector<Hrect> boxes) const;
  RangeReply range_query(std::string table, std::vector<Hrect> boxes) const;
  // Asks the session to end; returns at once.
  void stop() const;

  // The same, with the reply handed to `done`.
  void status(Callback<LoopStatus> done) const;
  void list_nodes(Callback<SchemaReply<std::vector<Node>>> done) const;
  void list_tables(Callback<SchemaReply<std::vector<Schema>>> done) const;
  void create_table(Schema schema, Callback<SchemaReply<bool>> done) const;
  void drop_table(std::string name, Callback<SchemaReply<bool>> done) const;
  void insert_rows(std::string table, Rows rows, Callback<DataReply<std::uint64_t>> done) const;
  void delete_rows(std::string table, std::vector<Hrect> boxes, Callback<DataReply<std::uint64_t>> done) const;
  void range_query(std::string table, std::vector<Hrect> boxes, Callback<RangeReply> done) const;

 private:
  friend SessionHandle start_session(const SessionConfig& config);
  explicit SessionHandle(std::shared_ptr<detail::SenderRef> s) : sender_(std::move(s)) {}
  std::shared_ptr<detail::SenderRef> sender_;
};

// Starts a session task with a copy of `config` and returns at once; the
// task connects in the background and reports through `status`.
SessionHandle start_session(const SessionConfig& config);

}  // namespace kvex
