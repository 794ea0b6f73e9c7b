/*
 * Renames the virtual cable's endpoints through the sound server's command socket, and opens
 * pavucontrol when that fails. rename_all lists devices through DeviceHost, takes those whose name
 * holds kCableMarker, and sends each an update-sink-proplist or update-source-proplist command
 * with a quoted new description. The public rename_endpoints overloads wrap it; the no-argument
 * form builds the PulseAudio host and socket path itself.
 */
#include "audio/rename_cable.h"

#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "audio/pulse/command_socket.h"
#include "audio/pulse/pulse_host.h"

// Passed to posix_spawnp so the settings program inherits this process's environment.
extern char** environ;

namespace tamberlync::audio {
namespace {

// For example, Capture gives "tamberlync mic (VB-Audio Virtual Cable)"; keeping the marker lets a
// later rename find the endpoint again.
std::string new_description(DataFlow flow) {
  std::string name = flow == DataFlow::Render ? "tamberlync" : "tamberlync mic";
  return name + " (" + std::string(kCableMarker) + ")";
}

std::expected<void, std::string> rename_all(DeviceHost& host, const std::string& command_socket) {
  auto devices = host.devices();
  if (!devices) return std::unexpected(devices.error().text());

  // Opened only at the first matching endpoint, so with no cable endpoint the socket is never
  // touched.
  std::optional<pulse::CommandSocket> session;
  bool found = false;
  // Walking by flow on the outside renames every playback endpoint before any recording one.
  for (DataFlow flow : {DataFlow::Render, DataFlow::Capture}) {
    for (const auto& device : *devices) {
      if (device.flow != flow || !device.name || device.name->find(kCableMarker) == std::string::npos) continue;
      if (!session) {
        auto opened = pulse::CommandSocket::open(command_socket);
        if (!opened) return std::unexpected(opened.error());
        session.emplace(std::move(*opened));
      }
      // The command line splits at white space and takes names as they are.
      if (device.id.find_first_of(" \t\r\n\"") != std::string::npos) {
        return std::unexpected("the endpoint " + device.id + " cannot be named on the sound server's command line");
      }
      std::string command = std::string(flow == DataFlow::Render ? "update-sink-proplist " : "update-source-proplist ") +
                            device.id + " device.description=" +
                            pulse::quote_argument(new_description(flow));
      auto answer = session->run(command);
      if (!answer) return std::unexpected(answer.error());
      // The server answers a change quietly; anything it prints is a refusal.
      if (!answer->empty()) return std::unexpected(*answer);
      found = true;
    }
  }
  if (!found) return std::unexpected("VB-Cable not found");
  return {};
}

}  // namespace

void open_sound_settings() {
  char program[] = "pavucontrol";
  char tab[] = "--tab=4";
  char* argv[] = {program, tab, nullptr};
  pid_t pid;
  // A failed spawn returns quietly, with no child left to reap.
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return;
  // Reaped in the background, so the caller never waits for the settings window to close.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

std::expected<void, std::string> rename_endpoints(DeviceHost& host, const std::string& command_socket) {
  auto result = rename_all(host, command_socket);
  // Any error, including no cable found, opens the settings so the user can rename by hand.
  if (!result) open_sound_settings();
  return result;
}

std::expected<void, std::string> rename_endpoints() {
  auto host = pulse::make_pulse_host();
  return rename_endpoints(*host, pulse::command_socket_path());
}

std::expected<void, std::string> rename_cable() { return rename_endpoints(); }

}  // namespace tamberlync::audio
