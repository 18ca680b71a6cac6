#include "kvex/session/lanes.hpp"

namespace kvex::detail {

Lease::~Lease() {
  if (lane_) pool_->give_back(std::move(lane_), healthy_);
}

void LanePool::new_epoch(std::uint64_t epoch) {
  epoch_ = epoch;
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
  auto lane = std::move(free_.back());
  free_.pop_back();
  ++out_;
  return Lease(shared_from_this(), std::move(lane));
}

void LanePool::open_failed() {
  --out_;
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
