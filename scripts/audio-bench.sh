# The audio test bench: a private PulseAudio daemon with a virtual cable, headphones and a test
# microphone. Source this file, then call audio_bench_start and audio_bench_stop.
#
#   "CABLE Input (VB-Audio Virtual Cable)"   null sink cable_in (48 kHz stereo)
#   "CABLE Output (VB-Audio Virtual Cable)"  remap source cable_out on cable_in's monitor
#   "Headphones"                             null sink headphones, the default sink
#   "Test Mic"                               remap source test_mic, the default source, on the
#                                            monitor of null sink mic_feed ("Mic Feed"), into which
#                                            the server plays a 440 Hz sine
#
# The sine source module would be the obvious test microphone, but it delivers its audio in
# blocks of two seconds whatever the recorder asks for; a real microphone delivers a few
# milliseconds at a time, and so does this one.
# It exports PULSE_SERVER (clients, pactl), PULSE_RUNTIME_PATH, TAMBERLYNC_BENCH_CLI (the
# daemon's command-line socket), TAMBERLYNC_BENCH_PID (the daemon, for tests that stop it) and
# TAMBERLYNC_BENCH_DEVICES (the commands that make the devices, for tests that rebuild them).

audio_bench_write_config() {
  local dir=$1
  cat > "$dir/devices.pa" <<'PA'
load-module module-null-sink sink_name=cable_in rate=48000 channels=2 sink_properties=device.description="CABLE\ Input\ (VB-Audio\ Virtual\ Cable)"
load-module module-remap-source source_name=cable_out master=cable_in.monitor source_properties=device.description="CABLE\ Output\ (VB-Audio\ Virtual\ Cable)"
load-module module-null-sink sink_name=headphones rate=48000 channels=2 sink_properties=device.description=Headphones
load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 sink_properties=device.description="Mic\ Feed"
load-module module-sine sink=mic_feed frequency=440
load-module module-remap-source source_name=test_mic master=mic_feed.monitor
update-source-proplist test_mic device.description="Test Mic"
set-default-sink headphones
set-default-source test_mic
PA
  cat > "$dir/bench.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/run/native
load-module module-cli-protocol-unix socket=$dir/run/cli
.include $dir/devices.pa
PA
}

audio_bench_start() {
  AUDIO_BENCH_DIR=$(mktemp -d /tmp/tamberlync-bench.XXXXXX)
  mkdir -p "$AUDIO_BENCH_DIR/run" "$AUDIO_BENCH_DIR/home" "$AUDIO_BENCH_DIR/state"
  audio_bench_write_config "$AUDIO_BENCH_DIR"
  HOME="$AUDIO_BENCH_DIR/home" XDG_RUNTIME_DIR="$AUDIO_BENCH_DIR/run" \
  PULSE_RUNTIME_PATH="$AUDIO_BENCH_DIR/run" PULSE_STATE_PATH="$AUDIO_BENCH_DIR/state" \
    pulseaudio -n -F "$AUDIO_BENCH_DIR/bench.pa" --daemonize=no --system=no --exit-idle-time=-1 \
      --use-pid-file=no --disallow-exit --realtime=no --high-priority=no \
      --log-target="file:$AUDIO_BENCH_DIR/pulse.log" &
  AUDIO_BENCH_PID=$!
  export PULSE_SERVER="unix:$AUDIO_BENCH_DIR/run/native"
  export PULSE_RUNTIME_PATH="$AUDIO_BENCH_DIR/run"
  export TAMBERLYNC_BENCH_CLI="$AUDIO_BENCH_DIR/run/cli"
  export TAMBERLYNC_BENCH_PID="$AUDIO_BENCH_PID"
  export TAMBERLYNC_BENCH_DEVICES="$AUDIO_BENCH_DIR/devices.pa"
  local i started=
  for i in $(seq 1 100); do
    if pactl info >/dev/null 2>&1 && pactl list short sources 2>/dev/null | grep -q test_mic; then
      started=1
      break
    fi
    if ! kill -0 "$AUDIO_BENCH_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -z "$started" ]; then
    echo "audio bench: the sound server did not start" >&2
    cat "$AUDIO_BENCH_DIR/pulse.log" >&2 || true
    return 1
  fi
  # An idle null sink renders in blocks of two seconds, unlike a sound card. A small recording on
  # each monitor keeps both sinks at about 10 ms, so what is played is heard at once; the loop
  # starts it again when a test has unloaded and restored the cable.
  AUDIO_BENCH_KEEPERS=()
  local monitor
  for monitor in cable_in.monitor headphones.monitor mic_feed.monitor; do
    ( child=
      trap 'kill $child 2>/dev/null; wait $child 2>/dev/null; exit 0' TERM
      while kill -0 "$AUDIO_BENCH_PID" 2>/dev/null; do
        parec --device="$monitor" --latency-msec=10 --raw >/dev/null 2>&1 &
        child=$!
        wait "$child"
        sleep 0.2
      done ) &
    AUDIO_BENCH_KEEPERS+=($!)
  done
  for i in $(seq 1 50); do
    if [ "$(pactl list sinks | grep -c 'configured [0-9]\{1,5\} usec')" -ge 3 ]; then
      # The block that was already rendering when the latency dropped still plays out.
      sleep 2.1
      return 0
    fi
    sleep 0.1
  done
  echo "audio bench: the sinks did not reach a low latency" >&2
  return 1
}

audio_bench_stop() {
  local k
  for k in "${AUDIO_BENCH_KEEPERS[@]:-}"; do
    if [ -n "$k" ]; then kill "$k" 2>/dev/null || true; fi
  done
  for k in "${AUDIO_BENCH_KEEPERS[@]:-}"; do
    if [ -n "$k" ]; then wait "$k" 2>/dev/null || true; fi
  done
  AUDIO_BENCH_KEEPERS=()
  if [ -n "${AUDIO_BENCH_PID:-}" ]; then
    kill "$AUDIO_BENCH_PID" 2>/dev/null || true
    wait "$AUDIO_BENCH_PID" 2>/dev/null || true
    AUDIO_BENCH_PID=
  fi
  if [ -n "${AUDIO_BENCH_DIR:-}" ]; then
    rm -rf "$AUDIO_BENCH_DIR"
    AUDIO_BENCH_DIR=
  fi
}
