// Table writes: schema nodes created and deleted in the coordination
// service, which every session of the cluster reads.
#include "kvex/schema/compat.hpp"
#include "kvex/session/failures.hpp"
#include "kvex/session/session_task.hpp"

namespace kvex::detail {

awaitable<Reply<bool>> SessionTask::create_table(const Schema& schema) {
  // Every session of the cluster reads what is written here: a schema that
  // a reader would refuse is never written.
  if (auto ok = coord::check_table_name(schema.name()); !ok)
    co_return std::unexpected(failure(ErrorKind::InvalidSchema, std::move(ok).error()));
  if (auto ok = check_creatable(schema); !ok)
    co_return std::unexpected(failure(ErrorKind::InvalidSchema, std::move(ok).error()));
  const SchemaCommandFailure code{SchemaCommandError::CreateTableFailed};
  auto c = coord_;
  if (!c)
    co_return std::unexpected(
        failure(ErrorKind::CoordinatorFailed, code, text_report("the coordination service is being connected anew")));
  auto r = co_await coord::create_schema_node(c->client(), schema, cfg_.schema_acl);
  if (!r) co_return std::unexpected(failure(ErrorKind::CoordinatorFailed, code, std::move(r).error()));
  co_return *r;
}

awaitable<Reply<bool>> SessionTask::drop_table(const std::string& name) {
  const SchemaCommandFailure code{SchemaCommandError::DropTableFailed};
  if (auto ok = coord::check_table_name(name); !ok)
    co_return std::unexpected(failure(ErrorKind::InvalidArgument, code, std::move(ok).error()));
  auto c = coord_;
  if (!c)
    co_return std::unexpected(
        failure(ErrorKind::CoordinatorFailed, code, text_report("the coordination service is being connected anew")));
  auto r = co_await coord::delete_schema_node(c->client(), name);
  if (!r) co_return std::unexpected(failure(ErrorKind::CoordinatorFailed, code, std::move(r).error()));
  co_return *r;
}

}  // namespace kvex::detail
