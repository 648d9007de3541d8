#pragma once
// The main loop of the builds without GLib: one Asio io_context, run by the main thread. Other
// threads reach it only through MainLoopQueue (main_loop_windows.cpp).
#include <boost/asio/io_context.hpp>

namespace quon {

// Any thread. Never destroyed: detached session threads may post to it until the process ends.
boost::asio::io_context& main_io_context();

}  // namespace quon
