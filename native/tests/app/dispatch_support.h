#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "support/wait.h"

namespace tamberlync::app::test {

struct Answer {
  bool ok = false;
  nlohmann::json value;
  bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "err ") << a.value.dump(); }

// Dispatches one request from the window "main"; answers whether it was handled and, when it was,
// the answer (waiting for tasks, for as long as the tests' patience on a busy machine).
struct Dispatched {
  bool handled = false;
  std::optional<Answer> answer;
};

inline Dispatched dispatch(shell::AppHandle app, const std::string& command, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell::Invoke invoke{command, std::move(args), app, "main",
                       shell::Responder([promise](bool ok, nlohmann::json value) {
                         promise->set_value(Answer{ok, std::move(value)});
                       })};
  Dispatched result;
  result.handled = dispatch_command(invoke);
  if (!result.handled) {
    // An unhandled request must leave its responder to the shell.
    if (!invoke.reply) return {false, Answer{false, "the dispatcher took an unhandled request"}};
    return result;
  }
  if (future.wait_for(tamberlync::test::kPatience) == std::future_status::ready) result.answer = future.get();
  return result;
}

}  // namespace tamberlync::app::test
