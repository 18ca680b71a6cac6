#include "kvex/runtime/runtime.hpp"

#include <thread>

namespace kvex {

asio::thread_pool& runtime() {
  // Never destroyed: session tasks may still be running while static objects
  // are torn down at exit, and joining them there could hang the process.
  static auto* pool = new asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

asio::strand<asio::thread_pool::executor_type> make_strand() { return asio::make_strand(runtime().get_executor()); }

}  // namespace kvex
