// The session's view of the cluster and every decision about it, with no
// socket and no timer.
//
// It is told what happens: what the coordination service's watches said,
// what a read of the view found, how a cluster connect or an attempt to
// connect the service anew ended, and the time. It answers with what to do
// next: read the view again, connect the cluster for a new view or keep the
// one serving (and its operations), connect the service anew now or at a
// time, or end the session. It keeps the view, its epoch (a new view is a
// new epoch, and operations of an older one are interrupted), the status to
// publish and the tables. The main loop around it (session.cpp) only
// performs what it says; tests drive it with events and time points.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvex/coord/coordinator.hpp"
#include "kvex/error/error_report.hpp"
#include "kvex/proto/messages.hpp"
#include "kvex/session/cluster.hpp"
#include "kvex/session/config.hpp"
#include "kvex/session/session.hpp"
#include "kvex/zk/watch.hpp"

namespace kvex::detail {

using Clock = std::chrono::steady_clock;

// What the coordination service gave when it was connected and read.
struct LoadedParts {
  // The size, or why the value stored cannot be used (PropertyCorrupted):
  // a session with a view keeps its last good size then.
  Result<std::uint64_t> size = std::uint64_t{0};
  coord::LiveNodes nodes;
  coord::SchemaList schemas;
};

// Whether a load failed on a value the coordination service holds but that
// cannot be used, rather than on the service: reading it again gives the
// same, so the last good view is kept instead.
bool corrupted(const ErrorReport& r);

// What an event at the front of a cluster watch tells.
enum class WatchNews : std::uint8_t {
  Lost,    // the connection to the service went: nothing changes meanwhile
  Back,    // it came back on the same ZooKeeper session: changes may have been missed
  Change,  // a change of the cluster (or the watch's end): handled by the loop
};
WatchNews watch_news(const zk::WatchedEvent& e);

// A read of the size the view can take: a number, or a stored value that
// cannot be used (kept out of a view that has a good one). Otherwise the
// service could not be read.
bool size_usable(const Result<std::uint64_t>& n);

// What the loop does after the core has taken a read.
enum class Next : std::uint8_t {
  ConnectCluster,  // a new view (a new epoch): connect the cluster for it
  KeepView,        // the view serving stands, with its lanes and operations
  Reconnect,       // the service cannot be read: connect it anew
  End,             // the session cannot go on
};

// What the loop does once the coordination service is lost for good.
enum class Recovery : std::uint8_t {
  Beside,  // connect it anew beside the loop, which serves from the last view
  Inline,  // connect it anew now; the session ends if that fails
};

class ViewCore {
 public:
  explicit ViewCore(Serving serving) : serving_(serving) {}

  const ClusterView& view() const { return view_; }
  // The view's generation; lanes and operations remember the one they began on.
  std::uint64_t epoch() const { return epoch_; }
  // A change of the cluster is being read: a lane made now would be made
  // for the view it replaces.
  bool changing() const { return changing_; }
  bool has_view() const { return has_view_; }
  // The last cluster connect succeeded; or why it failed.
  bool cluster_connected_now() const { return connected_; }
  const std::optional<ErrorReport>& connect_error() const { return connect_error_; }

  // ---- The status to publish.
  LoopStatus status() const;
  // Before the first view: why the servers tried so far did not answer.
  void connecting(std::string why);
  // A cluster connect for the view ended.
  void cluster_connected();
  void cluster_unreachable(ErrorReport why);
  // Why the cluster cannot be used now, for a call that needs it.
  ErrorReport unavailable_cause() const;
  // The session ends: failed for good, or stopped.
  void failed(std::string why);
  void stopped();

  // ---- The coordination service's cluster watches. Connection news is
  // taken here; the loop drops the event. Lost: true the first time since
  // the view was last read (the loop warns once).
  bool connection_lost();
  void connection_back();
  // Connected again since the view was read: the loop reads it again.
  bool reread_due() const { return reread_due_; }

  // ---- A change of the cluster: the view is about to change (a new
  // epoch), and nothing starts on it until the part that changed is read.
  void change_begins();
  // The cluster is about to be connected for the view: a new epoch, and
  // the registrations it ignores named.
  void cluster_connect_begins();
  // The part read again after a change.
  Next size_read(Result<std::uint64_t> n);
  Next nodes_read(Result<coord::LiveNodes> nodes);
  // A reread after a reconnect begins (the size is read first; one that is
  // not size_usable needs no read of the nodes).
  void reread_begins();
  // Both read again after a reconnect on the same ZooKeeper session:
  // KeepView when they are as they were, ConnectCluster (a new epoch) when
  // they changed meanwhile.
  Next reread(Result<std::uint64_t> n, Result<coord::LiveNodes> nodes);
  // A view read from a new connection to the service: the first, or one
  // made after the last was lost. With `keep_same`, a view equal to the one
  // serving while connected keeps it (KeepView); otherwise ConnectCluster.
  // End, with the report, when a session that never had a view finds no
  // usable size.
  std::expected<Next, ErrorReport> adopt(LoadedParts v, bool keep_same);
  // The schemas read again; warns once of each table that became unreadable.
  void take_schemas(coord::SchemaList list);

  // ---- The coordination service lost for good (its session expired, a
  // read failed): how it is connected anew. The view stays and serves.
  Recovery lost_for_good();
  // An attempt beside the loop ended without a view: End when trying again
  // cannot help (credentials refused), else when to try again, backing off
  // from 100 ms to 5 s. `first` is true the first time the service is found
  // lost (the loop says so once).
  struct Retry {
    bool end = false;
    bool first = false;
    Clock::time_point at{};
  };
  Retry attempt_failed(const ErrorReport& why, Clock::time_point now);
  // ... with a view: whether the service had been away (the loop says it is back).
  bool attempt_succeeded();
  bool recovering() const { return recovering_; }

  // ---- The tables.
  const Schema* find_schema(std::string_view table) const;
  // TableUnavailable when the table's schema cannot be read; nothing otherwise.
  std::optional<SessionError> unreadable(std::string_view table) const;
  // The table's schema, or why there is none: UnknownTable or TableUnavailable.
  std::expected<const Schema*, SessionError> lookup(std::string_view table) const;
  // InvalidArgument when a box cannot mean what its caller wrote for a
  // table the session knows; nothing otherwise (the nodes answer for a
  // table nobody knows).
  std::optional<SessionError> refused_boxes(std::string_view table, const std::vector<Hrect>& boxes) const;

  // Names in the log, once each, the registrations the view ignores.
  void note_ignored();

 private:
  void take_size(Result<std::uint64_t> n);
  void take_nodes(coord::LiveNodes nodes);
  void new_epoch() { ++epoch_; }
  bool same_nodes(const coord::LiveNodes& a) const;

  Serving serving_;
  ClusterView view_;
  std::uint64_t epoch_ = 0;
  bool changing_ = false;
  bool has_view_ = false;
  // The status: before the first view, after it, or at the end.
  enum class Phase : std::uint8_t { Connecting, Serving, Failed, Stopped } phase_ = Phase::Connecting;
  std::string phase_text_;  // Connecting: the servers' reasons; Failed: why
  bool connected_ = false;
  std::optional<ErrorReport> connect_error_;  // why the last cluster connect failed
  // Why the view keeps its last good cluster size, and the stored value
  // last warned of (one warning per value).
  std::optional<ErrorReport> kept_;
  std::optional<std::string> warned_size_;
  std::vector<std::string> ignored_logged_;  // the ignored registrations last named
  bool suspended_logged_ = false;
  bool reread_due_ = false;
  bool recovering_ = false;
  std::chrono::milliseconds backoff_{0};
};

}  // namespace kvex::detail
