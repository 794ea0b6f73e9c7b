#!/usr/bin/env bash
# The real program on a private X server and session bus, with the audio bench, driven through
# WebKitWebDriver, with the test's own library and update servers on the loopback host. Uses the
# test build when it was made for this (tests/e2e/build-settings.sh), else builds one.
#   tests/e2e/run.sh [FILE...]          the end-to-end tests (all, or the files given)
#   tests/e2e/run.sh --measure NAME [ARG...]
#                                       runs tests/e2e/measure/NAME.mjs and prints its figures:
#                                       first-paint [launches], hotkey-latency [presses],
#                                       idle-cpu [seconds], device-recovery [rounds],
#                                       memory [presses] [pads] [searches]
set -euo pipefail
cd "$(dirname "$0")/../.."

source tests/e2e/build-settings.sh
build=${TAMBERLYNC_E2E_BUILD:-build/test}
if ! e2e_build_ready "$build"; then
  build=build/e2e
  e2e_configure "$build"
fi
cmake --build "$build" -j "$(nproc)" --target tamberlync shell_e2e_helper bare_webview >/dev/null

work=$(mktemp -d /tmp/tamberlync-e2e.XXXXXX)
children=()
bench_started=
cleanup() {
  local rc=$? p
  # What the X server said is the first thing to read when a program could not open its display.
  if [ "$rc" -ne 0 ] && [ -s "$work/xvfb.log" ]; then
    echo "e2e: the X server's log ends:" >&2
    tail -n 20 "$work/xvfb.log" >&2
  fi
  # A sound server that a test started again in place of the bench's.
  if [ -f "$work/sound-server.pid" ]; then kill "$(cat "$work/sound-server.pid")" 2>/dev/null || true; fi
  for p in "${children[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${children[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$bench_started" ]; then audio_bench_stop; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

# Xvfb picks a free display itself: runs side by side never share one (a display chosen at random
# can be another run's, whose server then goes away with that run).
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
children+=($!)
display=
for _ in $(seq 1 600); do
  display=$(head -n1 "$work/display" 2>/dev/null) && [ -n "$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || { echo "e2e: Xvfb did not start" >&2; exit 1; }
display=:$display
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
# A bus of its own that starts no services: nothing on it outlives the run.
dbus-daemon --nofork --config-file="$work/bus.conf" >"$work/dbus.log" 2>&1 &
children+=($!)
if [ -z "${PULSE_SERVER:-}" ]; then
  source scripts/audio-bench.sh
  audio_bench_start
  bench_started=1
fi
# A busy machine can take seconds to bring the X server up.
for _ in $(seq 1 300); do
  [ -S "$work/bus" ] && DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done

export DISPLAY=$display
# GTK would start an accessibility bus per session that outlives the tests.
export NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
export TAMBERLYNC_BIN="$PWD/$build/native/tamberlync"
export TAMBERLYNC_E2E_HELPER="$PWD/$build/native/tests/shell/shell_e2e_helper"
export TAMBERLYNC_BARE_WEBVIEW="$PWD/$build/native/tests/bench/bare_webview/bare_webview"
export TAMBERLYNC_E2E_WORK="$work"
export TAMBERLYNC_E2E_PORT=$E2E_PORT
export TAMBERLYNC_E2E_UPDATE_KEY="$PWD/$build/e2e-keys/update.key"
if [ "${1:-}" = "--measure" ]; then
  node "tests/e2e/measure/$2.mjs" "${@:3}"
else
  node --test --test-concurrency=1 "${@:-tests/e2e/}"
fi
