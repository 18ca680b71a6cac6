#include "kvex/session/lanes.hpp"

#include <algorithm>
#include <iterator>

namespace kvex::detail {

Lease::~Lease() {
  if (lane_) pool_->give_back(std::move(lane_), healthy_);
}

void LanePool::new_epoch(std::uint64_t epoch) {
  epoch_ = epoch;
  spreading_ = true;
  free_.clear();
  changed_.notify();
}

std::shared_ptr<Lane> LanePool::make(proto::ConnectionSet conns, std::vector<proto::NodeAddress> nodes,
                                     std::uint64_t epoch) const {
  auto lane = std::make_shared<Lane>(std::move(conns), epoch, metrics_);
  lane->nodes = std::move(nodes);
  return lane;
}

void LanePool::add(std::shared_ptr<Lane> lane) {
  if (lane->epoch == epoch_) free_.push_back(std::move(lane));
}

std::optional<Lease> LanePool::take_free() {
  if (free_.empty()) return std::nullopt;
  const bool alone = out_ == 0;
  auto pick = std::find_if(free_.rbegin(), free_.rend(), [&](const auto& lane) { return lane->home == alone; });
  if (pick == free_.rend()) {
    if (!alone && spreading_ && lanes() < max_ && next_loop_offset() != 0) return std::nullopt;
    pick = free_.rbegin();
  }
  auto lane = std::move(*pick);
  free_.erase(std::next(pick).base());
  ++out_;
  return Lease(shared_from_this(), std::move(lane));
}

void LanePool::open_failed() {
  --out_;
  // A lane that could not be made is not tried again in place of a free
  // one: until the view changes, the free lanes serve as they are.
  spreading_ = false;
  changed_.notify();
}

std::optional<Lease> LanePool::opened(std::shared_ptr<Lane> lane) {
  if (lane->epoch != epoch_) {
    // Made for a view that is gone.
    --out_;
    return std::nullopt;
  }
  return Lease(shared_from_this(), std::move(lane));
}

void LanePool::give_back(std::shared_ptr<Lane> lane, bool healthy) {
  --out_;
  if (healthy && lane->epoch == epoch_) free_.push_back(std::move(lane));
  changed_.notify();
}

}  // namespace kvex::detail
