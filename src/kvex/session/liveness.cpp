#include "kvex/session/liveness.hpp"

#include <algorithm>

namespace kvex {

Result<void> check_liveness(LivenessCheck rule, std::uint64_t n, std::span<const std::int32_t> live) {
  const std::uint64_t l = live.size();
  if (rule == LivenessCheck::AllNodesLive) {
    if (l != n) return fail(NotEnoughLiveNodes{});
    return {};
  }
  if (2 * l < n) return fail(NotEnoughLiveNodes{});
  // The shard walk takes N as a signed 32-bit number, as the nodes do; a size
  // beyond that range makes it non-positive and the walk is skipped.
  const auto sn = static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
  auto is_live = [&](std::int32_t idx) { return std::find(live.begin(), live.end(), idx) != live.end(); };
  for (std::int32_t i = 0; i < sn; ++i) {
    // (i + 1 + n) mod n, in wrapping 32-bit arithmetic.
    const auto next = static_cast<std::int32_t>(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(i) + 1u + static_cast<std::uint32_t>(sn)) % sn);
    if (!is_live(i) && !is_live(next)) return fail(ShardNotCovered{i});
  }
  return {};
}

}  // namespace kvex
