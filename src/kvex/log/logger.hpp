// The process-wide logger.
//
// Records carry a target named after the module that wrote them
// ("kvex_driver::v1", "hexaplex_types::proto::v1", ...). Nothing is written
// until the logger is started, once per process, by `init` (from
// `kvex_logger_init` or the Python module's `set_log_level`). The start
// reads two environment variables:
//   KVEX_LOG        filter directives, e.g. "kvex_driver::v1=debug,hexaplex_types=warn";
//                   a directive naming a target also covers its sub-targets, and a
//                   bare level replaces the default level given by the caller;
//   KVEX_LOG_STYLE  "auto" (default), "always" or "never": colour on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kvex::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level l);
std::optional<Level> parse_level(std::string_view text);

// The default level for a caller's verbosity: 0 errors, 1 up to info,
// 2 up to debug, anything else trace.
Level level_for_verbosity(std::uint8_t verbosity);

// Per-target levels. The longest directive whose target is the record's
// target or one of its parents ("a::b" covers "a::b::c", not "a::bc") decides.
class Filter {
 public:
  explicit Filter(Level default_level = Level::Error) : default_(default_level) {}
  // Applies the directives of a KVEX_LOG text on top of the default level.
  // Directives that cannot be read are skipped.
  static Filter parse(std::string_view directives, Level default_level);

  Level level_for(std::string_view target) const;
  bool enabled(Level l, std::string_view target) const { return l != Level::Off && l <= level_for(target); }
  Level default_level() const { return default_; }
  // The most verbose level any target gets.
  Level most_verbose() const;
  // Sets a target's level (and its sub-targets'), as a directive would.
  void set(std::string target, Level l);

 private:
  Level default_;
  std::vector<std::pair<std::string, Level>> directives_;
};

// Starts the logger; returns false, changing nothing, when it was already started.
bool init(std::uint8_t verbosity);
bool started() noexcept;

// A second output besides standard error, with a filter of its own, for a
// host that takes the records elsewhere (the Python package hands them to
// `logging`). The sink runs on the thread that writes the record: it must be
// quick and must not block. Set once (false when it was set already); the
// filter can change at any time.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
bool set_forwarder(Sink sink, Filter filter);
void set_forward_filter(Filter filter);

bool enabled(Level l, std::string_view target) noexcept;
void write(Level l, std::string_view target, std::string_view message) noexcept;

template <class... Args>
void log(Level l, std::string_view target, fmt::format_string<Args...> f, Args&&... args) noexcept {
  if (!enabled(l, target)) return;
  try {
    write(l, target, fmt::format(f, std::forward<Args>(args)...));
  } catch (...) {
    // Logging never fails its caller.
  }
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

// For tests: sees every record that passes the filter, besides standard error.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer obs);

}  // namespace kvex::log
