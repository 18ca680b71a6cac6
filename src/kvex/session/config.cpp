/*
 * Turns time settings from seconds into chrono values and text, and prints a session's
 * configuration.
 */
#include "kvex/session/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kvex/util/text.hpp"

namespace kvex {

std::optional<Duration> Duration::from_seconds(double s) {
  // Written this way, the first test refuses NaN too; the upper bound keeps the cast below in
  // range.
  if (!(s > 0) || !std::isfinite(s) || s > 1e12) return std::nullopt;
  const double whole = std::floor(s);
  // A fraction can round up to a full second: 1.9999999999 gives 1000000000, held at 999999999 so
  // that nanos stays below one second.
  return Duration{static_cast<std::uint64_t>(whole),
                  static_cast<std::uint32_t>(std::min(999999999.0, std::round((s - whole) * 1e9)))};
}

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr std::uint64_t max_secs =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000'000;
  // At 9223372036 whole seconds, adding nanos could pass the 64-bit maximum, so that second
  // saturates too.
  if (secs >= max_secs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

std::string Duration::to_string() const {
  if (nanos == 0) return fmt::format("{}s", secs);
  // Padding keeps the leading zeros: with secs 1, nanos 50000000 becomes "050000000", then "05",
  // and prints as "1.05s".
  std::string frac = fmt::format("{:09}", nanos);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", secs, frac);
}

const char* to_string(ProtoVersion v) { return v == ProtoVersion::V1_0 ? "V1_0" : "V1_1"; }

const char* to_string(LivenessCheck l) {
  return l == LivenessCheck::AllNodesLive ? "AllNodesLive" : "EveryShardCovered";
}

std::string SessionConfig::to_string() const {
  return fmt::format("SessionConfig {{ zk_conn_str: {}, proto_version: {}, resp_timeout: {}, liveness_check: {} }}",
                     quoted(zk_conn_str), kvex::to_string(proto_version), resp_timeout.to_string(),
                     kvex::to_string(liveness_check));
}

}  // namespace kvex
