// Every log target of the library, in one place. The names are what users
// filter on (KVEX_LOG, the loggers of Python's logging) and stay as they are.
#pragma once

#include <string_view>

namespace kvex::log::targets {

inline constexpr std::string_view kSession = "kvex_driver::v1";
inline constexpr std::string_view kCoordinator = "kvex_driver::v1::coordinator";
inline constexpr std::string_view kZooKeeper = "kvex_driver::v1::zookeeper";
inline constexpr std::string_view kProtocol = "hexaplex_types::proto::v1";
inline constexpr std::string_view kExport = "hexaplex_types::py";
inline constexpr std::string_view kCApi = "kvex_core::cffi";

}  // namespace kvex::log::targets
