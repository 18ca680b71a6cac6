#include "kvex/session/view_core.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kvex/error/utf8.hpp"
#include "kvex/log/logger.hpp"
#include "kvex/session/boxes.hpp"
#include "kvex/session/failures.hpp"
#include "kvex/util/text.hpp"

namespace kvex::detail {

bool corrupted(const ErrorReport& r) {
  const auto* c = r.find<coord::CoordError>();
  return c && c->kind == coord::CoordErrorKind::PropertyCorrupted;
}

WatchNews watch_news(const zk::WatchedEvent& e) {
  if (e.event_type != zk::EventType::None) return WatchNews::Change;
  // While the connection is away nothing can change, and the last view
  // stands; back on the same session, changes may have been missed, so the
  // view is read again, but only a view that differs is a change.
  if (e.keeper_state == zk::KeeperState::Disconnected) return WatchNews::Lost;
  if (e.keeper_state == zk::KeeperState::SyncConnected) return WatchNews::Back;
  return WatchNews::Change;
}

// ---- The status ------------------------------------------------------------------

LoopStatus ViewCore::status() const {
  switch (phase_) {
    case Phase::Connecting: return LoopStatus{LoopStatus::Kind::Disconnected, phase_text_, true};
    case Phase::Failed: return LoopStatus::failed(phase_text_);
    case Phase::Stopped: return LoopStatus{LoopStatus::Kind::Stopped, {}};
    case Phase::Serving: break;
  }
  std::string text = !connected_ && connect_error_ ? connect_error_->to_string() : std::string();
  if (kept_) {
    if (!text.empty()) text += "; ";
    text += "serving from its last good view of the cluster: " + kept_->to_string();
  }
  return LoopStatus{connected_ ? LoopStatus::Kind::Connected : LoopStatus::Kind::Disconnected, std::move(text)};
}

void ViewCore::connecting(std::string why) {
  if (phase_ == Phase::Connecting) phase_text_ = std::move(why);
}

void ViewCore::cluster_connected() {
  if (phase_ == Phase::Connecting) phase_ = Phase::Serving;
  connected_ = true;
  connect_error_.reset();
}

void ViewCore::cluster_unreachable(ErrorReport why) {
  if (phase_ == Phase::Connecting) phase_ = Phase::Serving;
  connected_ = false;
  connect_error_.emplace(std::move(why));
}

ErrorReport ViewCore::unavailable_cause() const {
  if (connect_error_) return *connect_error_;
  return text_report("the cluster is not connected");
}

void ViewCore::failed(std::string why) {
  phase_ = Phase::Failed;
  phase_text_ = std::move(why);
}

void ViewCore::stopped() { phase_ = Phase::Stopped; }

// ---- The watches -----------------------------------------------------------------

bool ViewCore::connection_lost() {
  if (suspended_logged_) return false;
  suspended_logged_ = true;
  return true;
}

void ViewCore::connection_back() { reread_due_ = true; }

// ---- Reading the view ------------------------------------------------------------

void ViewCore::change_begins() {
  // From here on, whatever the nodes answer may rest on the new view.
  changing_ = true;
  new_epoch();
  suspended_logged_ = false;
}

void ViewCore::cluster_connect_begins() {
  // A new view: the lanes of the old one go (those out, when they come back).
  changing_ = false;
  new_epoch();
  note_ignored();
}

void ViewCore::take_size(Result<std::uint64_t> n) {
  if (n) {
    kept_.reset();
    warned_size_.reset();
    view_.size = *n;
    return;
  }
  // A value the service holds but that cannot be used: reading it again
  // would give the same. The last good size serves until it is good again,
  // which the status says, and the log once per value.
  const ErrorReport& why = n.error();
  const auto* value = why.find<coord::StoredValue>();
  const std::string data = value ? value->data : why.to_string();
  if (warned_size_ != data) {
    log::warn(coord::kLogTarget,
              "{}{}; the session goes on serving from its last good view of the cluster, cluster size = {}",
              why.to_string(), value ? " (" + value->message() + ")" : std::string(), view_.size);
    warned_size_ = data;
  }
  kept_ = why;
}

void ViewCore::take_nodes(coord::LiveNodes nodes) {
  view_.nodes = std::move(nodes.nodes);
  view_.node_paths = std::move(nodes.paths);
  view_.stray = std::move(nodes.stray);
}

bool ViewCore::same_nodes(const coord::LiveNodes& a) const {
  return a.nodes == view_.nodes && a.stray.size() == view_.stray.size() &&
         std::equal(a.stray.begin(), a.stray.end(), view_.stray.begin(),
                    [](const auto& x, const auto& y) { return x.same(y); });
}

bool size_usable(const Result<std::uint64_t>& n) { return n || corrupted(n.error()); }

Next ViewCore::size_read(Result<std::uint64_t> n) {
  if (!size_usable(n)) return Next::Reconnect;
  take_size(std::move(n));
  return Next::ConnectCluster;
}

Next ViewCore::nodes_read(Result<coord::LiveNodes> nodes) {
  if (!nodes) return Next::Reconnect;
  take_nodes(std::move(*nodes));
  return Next::ConnectCluster;
}

void ViewCore::reread_begins() {
  reread_due_ = false;
  suspended_logged_ = false;
}

Next ViewCore::reread(Result<std::uint64_t> n, Result<coord::LiveNodes> nodes) {
  if (!size_usable(n) || !nodes) return Next::Reconnect;
  const std::uint64_t size = n ? *n : view_.size;
  const bool same = size == view_.size && same_nodes(*nodes);
  take_size(std::move(n));
  // The same view: the operations under way rest on it and go on.
  if (same) {
    log::info(coord::kLogTarget, "The coordination service is back; the cluster is as it was");
    return Next::KeepView;
  }
  log::info(coord::kLogTarget, "The coordination service is back; the cluster changed meanwhile");
  changing_ = true;
  new_epoch();
  take_nodes(std::move(*nodes));
  return Next::ConnectCluster;
}

std::expected<Next, ErrorReport> ViewCore::adopt(LoadedParts v, bool keep_same) {
  // A session that never had a view has no good size to keep.
  if (!v.size && !has_view_) return std::unexpected(std::move(v.size).error());
  const std::uint64_t size = v.size ? *v.size : view_.size;
  const bool same = keep_same && phase_ == Phase::Serving && connected_ && size == view_.size && same_nodes(v.nodes);
  take_schemas(std::move(v.schemas));
  suspended_logged_ = false;
  has_view_ = true;
  take_size(std::move(v.size));
  // The operations under way rest on this very view: they go on.
  if (same) return Next::KeepView;
  take_nodes(std::move(v.nodes));
  return Next::ConnectCluster;
}

void ViewCore::take_schemas(coord::SchemaList list) {
  for (const auto& t : list.unreadable) {
    const std::string why = t.why.to_string();
    const bool known = std::any_of(view_.unreadable.begin(), view_.unreadable.end(),
                                   [&](const auto& old) { return old.name == t.name && old.why.to_string() == why; });
    if (!known)
      log::warn(coord::kLogTarget, "Table {} is unavailable, its schema cannot be read: {}", shown(t.name), why);
  }
  view_.schemas = std::move(list.schemas);
  view_.unreadable = std::move(list.unreadable);
}

// ---- The coordination service lost -----------------------------------------------

Recovery ViewCore::lost_for_good() {
  reread_due_ = false;  // a new coordinator reads the whole view
  changing_ = false;    // until connected anew, the last view serves
  return serving_ == Serving::KeepServing ? Recovery::Beside : Recovery::Inline;
}

ViewCore::Retry ViewCore::attempt_failed(const ErrorReport& why, Clock::time_point now) {
  // Refused credentials are not an outage: trying again would only be
  // refused again.
  if (zk::error_code(why) == zk::ErrorCode::AuthFailed) return Retry{true, false, {}};
  // Keep serving from the last view and try again, less and less often.
  backoff_ =
      backoff_.count() == 0 ? std::chrono::milliseconds(100) : std::min(backoff_ * 2, std::chrono::milliseconds(5000));
  const bool first = !recovering_;
  recovering_ = true;
  return Retry{false, first, now + backoff_};
}

bool ViewCore::attempt_succeeded() {
  const bool was = recovering_;
  recovering_ = false;
  backoff_ = std::chrono::milliseconds(0);
  return was;
}

// ---- The tables ------------------------------------------------------------------

const Schema* ViewCore::find_schema(std::string_view table) const {
  for (const auto& s : view_.schemas)
    if (s.name() == table) return &s;
  return nullptr;
}

std::optional<SessionError> ViewCore::unreadable(std::string_view table) const {
  for (const auto& t : view_.unreadable) {
    if (t.name != table) continue;
    return failure(ErrorKind::TableUnavailable,
                   ErrorReport(t.why).context(
                       TextContext{"Table " + shown(t.name) + " is unavailable: its schema cannot be read"}));
  }
  return std::nullopt;
}

std::expected<const Schema*, SessionError> ViewCore::lookup(std::string_view table) const {
  if (const Schema* s = find_schema(table)) return s;
  if (auto e = unreadable(table)) return std::unexpected(std::move(*e));
  return std::unexpected(failure(ErrorKind::UnknownTable, text_report("Unknown table: " + shown(table))));
}

std::optional<SessionError> ViewCore::refused_boxes(std::string_view table, const std::vector<Hrect>& boxes) const {
  const Schema* s = find_schema(table);
  if (!s) return std::nullopt;
  if (auto ok = check_boxes(*s, boxes); !ok) return failure(ErrorKind::InvalidArgument, std::move(ok).error());
  return std::nullopt;
}

void ViewCore::note_ignored() {
  std::vector<std::string> now;
  auto note = [&](const std::string& path, const std::string& data, const std::string& why) {
    auto text = fmt::format("Registration {} ({}) is ignored: {}", shown(path), quoted(shown(data)), why);
    if (std::find(ignored_logged_.begin(), ignored_logged_.end(), text) == ignored_logged_.end())
      log::warn(coord::kLogTarget, "{}", text);
    now.push_back(std::move(text));
  };
  auto outside = [&](std::int32_t index) {
    return fmt::format("index {} is not one of the {} nodes of the cluster", index, view_.size);
  };
  for (std::size_t i = 0; i < view_.nodes.size(); ++i)
    if (!view_.in_cluster(view_.nodes[i].index))
      note(view_.node_paths[i], view_.nodes[i].address, outside(view_.nodes[i].index));
  for (const auto& s : view_.stray) {
    if (!s.index)
      note(s.path, s.data, s.why.to_string());
    else if (!view_.in_cluster(*s.index))
      note(s.path, s.data, outside(*s.index));
  }
  ignored_logged_ = std::move(now);
}

}  // namespace kvex::detail
