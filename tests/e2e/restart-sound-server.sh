#!/usr/bin/env bash
# Kills the audio bench's sound server as a crash would and starts it again on the same socket with
# the same devices, as a user restarting their sound system would. Prints the new server's process
# id, which it also writes to $TAMBERLYNC_E2E_WORK/sound-server.pid for the runner's clean-up.
#   tests/e2e/restart-sound-server.sh PID   PID: the running server (the bench's at first)
# The bench's keepers (recordings that hold its null sinks at a low latency) end with the old
# server; new ones run for as long as the new server does.
set -euo pipefail
old=$1
dir=$(dirname "$TAMBERLYNC_BENCH_DEVICES")
kill -KILL "$old" 2>/dev/null || true
for _ in $(seq 1 100); do kill -0 "$old" 2>/dev/null || break; sleep 0.05; done

if [ "${TAMBERLYNC_BENCH_SERVER:-pulseaudio}" = pipewire ]; then
  # pipewire-pulse alone: PipeWire and WirePlumber go on, the modules it loaded went with it.
  run="$dir/run"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$dir/home" XDG_RUNTIME_DIR="$run" XDG_CONFIG_HOME="$dir/home/.config" \
    XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/home/.local/share" PULSE_RUNTIME_PATH="$run/pulse" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus" PIPEWIRE_RUNTIME_DIR="$run" \
    setsid pipewire-pulse </dev/null >>"$dir/pulse-restarted.log" 2>&1 &
  pid=$!
  echo "$pid" > "${TAMBERLYNC_E2E_WORK:-/tmp}/sound-server.pid"
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  source "$(dirname "$0")/../../scripts/audio-bench.sh"
  while IFS= read -r line; do
    for _ in $(seq 1 100); do
      audio_bench_pactl_line "$line" >/dev/null 2>&1 && break
      [[ $line == set-default-* ]] || break
      sleep 0.1
    done
  done < "$TAMBERLYNC_BENCH_DEVICES"
  AUDIO_BENCH_PID=$pid
  AUDIO_BENCH_KEEPERS=()
  ( audio_bench_keep audio_bench_sine ) </dev/null >/dev/null 2>&1
  echo "$pid"
  exit 0
fi

HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PULSE_RUNTIME_PATH="$dir/run" PULSE_STATE_PATH="$dir/state" \
  setsid pulseaudio -n -F "$dir/bench.pa" --daemonize=no --system=no --exit-idle-time=-1 \
    --use-pid-file=no --disallow-exit --realtime=${AUDIO_BENCH_REALTIME:-yes} --high-priority=${AUDIO_BENCH_REALTIME:-yes} \
    --log-target="file:$dir/pulse-restarted.log" </dev/null >/dev/null 2>&1 &
pid=$!
echo "$pid" > "${TAMBERLYNC_E2E_WORK:-/tmp}/sound-server.pid"
for _ in $(seq 1 100); do
  pactl list short sources 2>/dev/null | grep -q test_mic && break
  sleep 0.1
done
source "$(dirname "$0")/../../scripts/audio-bench.sh"
AUDIO_BENCH_PID=$pid
AUDIO_BENCH_KEEPERS=()
for monitor in cable_in.monitor headphones.monitor mic_feed.monitor; do
  # In a subshell of its own, so that no copy of the caller's output is kept open by the keeper.
  ( audio_bench_keep audio_bench_listen "$monitor" ) </dev/null >/dev/null 2>&1
done
for _ in $(seq 1 50); do
  [ "$(pactl list sinks | grep -c 'configured [0-9]\{1,5\} usec')" -ge 3 ] && break
  sleep 0.1
done
echo "$pid"
