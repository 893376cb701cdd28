#pragma once
// The runtime's timer context: one thread runs it for the whole process. Timer handlers must be
// short; longer work is handed to Runtime::spawn.

#include <boost/asio/io_context.hpp>

namespace pelio {
boost::asio::io_context& timer_context();
}
