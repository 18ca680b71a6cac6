/*
 * Decides which records pass and hands them to a forwarder, standard error and an observer. The
 * state behind g_state and g_forward is built in full, published once through an atomic pointer
 * and never freed, so writers reach it without a lock. enabled says yes when either output's
 * filter wants the record, so write asks each filter again for its own output. The observer sees
 * only what standard error gets, which is nothing before init, while a forwarder works without
 * init.
 */
#include "kvex/log/logger.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace kvex::log {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Off: return "off";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view t) {
  if (t == "off") return Level::Off;
  if (t == "error") return Level::Error;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

// No verbosity gives Warn: 0 stops at Error and 1 goes straight to Info, which lets warnings
// through as well.
Level level_for_verbosity(std::uint8_t v) {
  switch (v) {
    case 0: return Level::Error;
    case 1: return Level::Info;
    case 2: return Level::Debug;
    default: return Level::Trace;
  }
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The rest after the prefix must be empty or start a new segment: "a::b" leaves "::c" of "a::b::c"
// and covers it, but leaves "c" of "a::bc" and does not.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  const auto rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

// Reads item by item: "info, a::b=debug, =warn, c=loud" gives the default Info and one directive,
// a::b at Debug; the last two items lack a target or a known level and are dropped.
Filter Filter::parse(std::string_view text, Level default_level) {
  Filter f(default_level);
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    // The last item has no comma; without this case npos + 1 would wrap to 0 and the loop would
    // read the same text forever.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare level sets the default; a bare target enables all of it.
      if (auto l = parse_level(item)) {
        f.default_ = *l;
      } else {
        // Level names match exactly, in lower case, so "INFO" lands here as a target.
        f.directives_.emplace_back(std::string(item), Level::Trace);
      }
      continue;
    }
    const auto target = trim(item.substr(0, eq));
    const auto level = parse_level(trim(item.substr(eq + 1)));
    if (target.empty() || !level) continue;
    f.directives_.emplace_back(std::string(target), *level);
  }
  return f;
}

Level Filter::most_verbose() const {
  Level most = default_;
  for (const auto& [t, l] : directives_)
    if (l > most) most = l;
  return most;
}

void Filter::set(std::string target, Level l) {
  for (auto& [t, level] : directives_) {
    if (t == target) {
      level = l;
      return;
    }
  }
  directives_.emplace_back(std::move(target), l);
}

Level Filter::level_for(std::string_view target) const {
  std::size_t best_len = 0;
  Level best = default_;
  bool found = false;
  for (const auto& [t, l] : directives_) {
    // Covering directives are all prefixes of one target, so equal length means equal text, and >=
    // lets the later one win: "a=info,a=debug" gives Debug. Length beats verbosity: with
    // "a=trace,a::b=error", a::b::c gets Error.
    if (covers(t, target) && (!found || t.size() >= best_len)) {
      best = l;
      best_len = t.size();
      found = true;
    }
  }
  return best;
}

namespace {

struct State {
  Filter filter;
  std::shared_ptr<spdlog::logger> out;
};

// Set once and never freed: records may be written from any thread until the
// process ends.
std::atomic<State*> g_state{nullptr};
// Makes the check and the store in init and set_forwarder one step, so two callers cannot both
// publish. Readers do not take it.
std::mutex g_init_mutex;

std::mutex g_observer_mutex;
Observer g_observer;
// Spares writers the observer mutex while no observer is set.
std::atomic<bool> g_has_observer{false};

// The second output. Set once and never freed, like the state above; its
// filter is replaced whole, so readers never see one half changed.
struct Forward {
  Sink sink;
  std::atomic<std::shared_ptr<const Filter>> filter;
  std::atomic<Level> most{Level::Off};  // a quick "no" for levels nobody wants
};
std::atomic<Forward*> g_forward{nullptr};

bool forward_enabled(const Forward* f, Level l, std::string_view target) {
  // The cheap level test comes first; the filter's own answer decides. The filter pointer is set
  // before a Forward is published, so it is not null here.
  if (!f || l == Level::Off || l > f->most.load(std::memory_order_relaxed)) return false;
  return f->filter.load(std::memory_order_acquire)->enabled(l, target);
}

spdlog::color_mode color_mode_from_env() {
  const char* s = std::getenv("KVEX_LOG_STYLE");
  const std::string_view v = s ? s : "auto";
  if (v == "always") return spdlog::color_mode::always;
  if (v == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

}  // namespace

bool init(std::uint8_t verbosity) {
  std::lock_guard lock(g_init_mutex);
  if (g_state.load(std::memory_order_acquire)) return false;
  const char* env = std::getenv("KVEX_LOG");
  auto state = std::make_unique<State>(State{Filter::parse(env ? env : "", level_for_verbosity(verbosity)), nullptr});
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color_mode_from_env());
  state->out = std::make_shared<spdlog::logger>("kvex", std::move(sink));
  // The bracket opened here is closed by the "{}] {}" in write, which adds the target, so the two
  // must change together. %^ and %$ limit the colour to the level.
  state->out->set_pattern("[%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  state->out->set_level(spdlog::level::trace);  // our filter has decided already
  g_state.store(state.release(), std::memory_order_release);
  return true;
}

bool started() noexcept { return g_state.load(std::memory_order_acquire) != nullptr; }

bool enabled(Level l, std::string_view target) noexcept {
  const State* s = g_state.load(std::memory_order_acquire);
  if (s && s->filter.enabled(l, target)) return true;
  return forward_enabled(g_forward.load(std::memory_order_acquire), l, target);
}

void write(Level l, std::string_view target, std::string_view message) noexcept {
  try {
    if (Forward* f = g_forward.load(std::memory_order_acquire); forward_enabled(f, l, target))
      f->sink(l, target, message);
    State* s = g_state.load(std::memory_order_acquire);
    if (!s || !s->filter.enabled(l, target)) return;
    // The message is an argument, not the format string, so braces in it are printed as they are.
    s->out->log(to_spdlog(l), "{}] {}", target, message);
    if (g_has_observer.load(std::memory_order_acquire)) {
      // The observer may have been cleared since the flag was read, hence the second test under
      // the lock. It is called with the mutex held, so it must not call set_observer or write a
      // record that would reach it again.
      std::lock_guard lock(g_observer_mutex);
      if (g_observer) g_observer(l, target, message);
    }
  } catch (...) {
    // A record that cannot be written is lost; logging never fails its caller.
  }
}

bool set_forwarder(Sink sink, Filter filter) {
  std::lock_guard lock(g_init_mutex);
  if (g_forward.load(std::memory_order_acquire)) return false;
  auto* f = new Forward{std::move(sink), {}, {}};
  // Both fields are filled before the pointer is published, so a writer that sees the forwarder
  // also sees its filter.
  f->most.store(filter.most_verbose(), std::memory_order_relaxed);
  f->filter.store(std::make_shared<const Filter>(std::move(filter)), std::memory_order_release);
  g_forward.store(f, std::memory_order_release);
  return true;
}

void set_forward_filter(Filter filter) {
  Forward* f = g_forward.load(std::memory_order_acquire);
  if (!f) return;
  // Taken first, because the filter is moved from on the next line.
  const Level most = filter.most_verbose();
  f->filter.store(std::make_shared<const Filter>(std::move(filter)), std::memory_order_release);
  f->most.store(most, std::memory_order_relaxed);
}

void set_observer(Observer obs) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(obs);
  g_has_observer.store(static_cast<bool>(g_observer), std::memory_order_release);
}

}  // namespace kvex::log
