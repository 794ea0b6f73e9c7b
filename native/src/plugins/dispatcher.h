#pragma once

#include <functional>

namespace shell::plugins {

// Hands a piece of work to the thread that must run it (the shell passes one that posts to the
// GTK main loop). Plugins that notice things on threads of their own deliver through it.
using Dispatcher = std::function<void(std::function<void()>)>;

}  // namespace shell::plugins
