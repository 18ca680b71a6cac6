/*
 * Prints and sorts the commands a session is handed, going by which alternative the variant holds.
 * A new alternative needs its own overload in command_text, or std::visit does not compile.
 * abandoned adapts by itself to whether the type has a reply, while long_running answers false for
 * a type it does not name.
 */
#include "kvex/session/commands.hpp"

#include <fmt/format.h>

#include "kvex/error/utf8.hpp"
#include "kvex/util/text.hpp"

namespace kvex::detail {

std::string command_text(const Command& c) {
  struct V {
    std::string operator()(const StatusCmd&) const { return "Status"; }
    std::string operator()(const ListNodesCmd&) const { return "Schema(ListNodes)"; }
    std::string operator()(const ClusterNodesCmd&) const { return "Schema(ClusterNodes)"; }
    std::string operator()(const ListTablesCmd&) const { return "Schema(ListTables)"; }
    std::string operator()(const TableSchemaCmd& c) const {
      return fmt::format("Schema(TableSchema {{ table: {} }})", quoted(shown(c.name)));
    }
    std::string operator()(const CreateTableCmd& c) const {
      return fmt::format("Schema(CreateTable {{ table: {} }})", quoted(shown(c.schema.name())));
    }
    std::string operator()(const DropTableCmd& c) const {
      return fmt::format("Schema(DropTable {{ table: {} }})", quoted(shown(c.name)));
    }
    std::string operator()(const InsertRowsCmd& c) const {
      // Rows come in three forms, and just the first knows its row count without the table's row
      // type, so the other two print their size in bytes.
      const auto* rows = std::get_if<std::shared_ptr<const Rows>>(&c.rows);
      if (rows)
        return fmt::format("Data(InsertRows {{ table: {}, rows: {} }})", quoted(shown(c.table)), (*rows)->len());
      const auto* borrowed = std::get_if<BorrowedBytes>(&c.rows);
      return fmt::format("Data(InsertRows {{ table: {}, bytes: {} }})", quoted(shown(c.table)),
                         borrowed ? borrowed->bytes.size() : std::get<std::shared_ptr<ByteBuf>>(c.rows)->size());
    }
    std::string operator()(const DeleteRowsCmd& c) const {
      return fmt::format("Data(DeleteRows {{ table: {}, hrects: {} }})", quoted(shown(c.table)), c.boxes->size());
    }
    std::string operator()(const RangeQueryCmd& c) const {
      return fmt::format("Data(RangeQuery {{ table: {}, hrects: {} }})", quoted(shown(c.table)), c.boxes->size());
    }
    std::string operator()(const ScanCmd& c) const {
      // Counts the boxes of the first part alone; those in `then` are left out.
      return fmt::format("Data(Scan {{ table: {}, hrects: {} }})", quoted(shown(c.table)), c.boxes->size());
    }
    std::string operator()(const StopCmd&) const { return "Stop"; }
  };
  return std::visit(V{}, c);
}

bool abandoned(const Command& c) {
  return std::visit(
      [](const auto& cmd) {
        // StopCmd has no reply member, so nobody waits on it and it never counts as abandoned.
        if constexpr (requires { cmd.reply; })
          return cmd.reply.abandoned();
        else
          return false;
      },
      c);
}

bool long_running(const Command& c) {
  // serve_long has a branch for these same six types and does nothing with another, so the two
  // lists must change together.
  return std::holds_alternative<CreateTableCmd>(c) || std::holds_alternative<DropTableCmd>(c) ||
         std::holds_alternative<InsertRowsCmd>(c) || std::holds_alternative<DeleteRowsCmd>(c) ||
         std::holds_alternative<RangeQueryCmd>(c) || std::holds_alternative<ScanCmd>(c);
}

}  // namespace kvex::detail
