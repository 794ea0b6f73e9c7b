#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_handle.h"

namespace shell {

// The single answer to one page request. Move-only; any thread may answer; answering twice or
// after a move does nothing. The bridge returns the answer to the page on the main thread.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, nlohmann::json value)>;

  Responder() = default;
  explicit Responder(Deliver deliver) : deliver_(std::make_unique<Deliver>(std::move(deliver))) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;

  void resolve(nlohmann::json value) { answer(true, std::move(value)); }
  void reject(nlohmann::json value) { answer(false, std::move(value)); }

  // Whether this responder still owes an answer.
  explicit operator bool() const { return deliver_ != nullptr; }

 private:
  void answer(bool ok, nlohmann::json value) {
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    (*deliver)(ok, std::move(value));
  }
  std::unique_ptr<Deliver> deliver_;
};

// A page's request of one command.
struct Invoke {
  std::string command;   // the program's command name, or a plugin's COMMAND part
  nlohmann::json args;   // the named arguments as the page sent them
  AppHandle app;
  std::string window;    // label of the calling window
  Responder reply;
};

}  // namespace shell
