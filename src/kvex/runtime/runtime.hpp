// The process-wide asynchronous runtime: one thread pool, one thread per
// core, created on first use and kept until the process ends. Sessions run
// on strands of it; blocking callers wait on their own threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kvex {

namespace asio = boost::asio;

asio::thread_pool& runtime();

// A new strand on the runtime: everything posted to it runs one at a time.
asio::strand<asio::thread_pool::executor_type> make_strand();

}  // namespace kvex
