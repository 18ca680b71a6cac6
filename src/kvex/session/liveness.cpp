#include "kvex/session/liveness.hpp"

#include <algorithm>
#include <vector>

namespace kvex {

namespace {

// The distinct indexes of 0..N-1, sorted: N comes from outside and can be
// huge, so nothing is sized by it.
std::vector<std::int32_t> members(std::uint64_t n, std::span<const std::int32_t> indexes) {
  std::vector<std::int32_t> out;
  out.reserve(indexes.size());
  for (const auto i : indexes)
    if (i >= 0 && static_cast<std::uint64_t>(i) < n) out.push_back(i);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<void> check_liveness(LivenessCheck rule, std::uint64_t n, std::span<const std::int32_t> registered,
                            std::span<const std::int32_t> reachable) {
  const auto reg = members(n, registered);
  const auto live = members(n, reachable);
  const std::uint64_t l = live.size();
  if (rule == LivenessCheck::AllNodesLive) {
    if (l != n) return fail(NotEnoughLiveNodes{});
    return {};
  }
  if (2 * l < n) return fail(NotEnoughLiveNodes{});
  // The shard walk takes N as a signed 32-bit number, as the nodes do; a size
  // beyond that range makes it non-positive and the walk is skipped.
  const auto sn = static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
  auto in = [](const std::vector<std::int32_t>& set, std::int32_t idx) {
    return std::binary_search(set.begin(), set.end(), idx);
  };
  for (std::int32_t i = 0; i < sn; ++i) {
    // (i + 1 + n) mod n, in wrapping 32-bit arithmetic.
    const auto next = static_cast<std::int32_t>(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(i) + 1u + static_cast<std::uint32_t>(sn)) % sn);
    if (in(live, i)) continue;
    // The replica answers only while the owner is not registered.
    if (!in(reg, i) && in(live, next)) continue;
    return fail(ShardNotCovered{i});
  }
  return {};
}

}  // namespace kvex
