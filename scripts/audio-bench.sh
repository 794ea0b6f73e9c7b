# The audio test bench: a private PulseAudio daemon with a virtual cable, headphones and a test
# microphone. Source this file, then call audio_bench_start and audio_bench_stop.
#
#   "CABLE Input (VB-Audio Virtual Cable)"   null sink cable_in (48 kHz stereo)
#   "CABLE Output (VB-Audio Virtual Cable)"  remap source cable_out on cable_in's monitor
#   "Headphones"                             null sink headphones, the default sink
#   "Test Mic"                               440 Hz sine source test_mic, the default source
#
# It exports PULSE_SERVER (clients, pactl), PULSE_RUNTIME_PATH and TAMBERLYNC_BENCH_CLI (the
# daemon's command-line socket).

audio_bench_write_config() {
  local dir=$1
  cat > "$dir/bench.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/run/native
load-module module-cli-protocol-unix socket=$dir/run/cli
load-module module-null-sink sink_name=cable_in rate=48000 channels=2 sink_properties=device.description="CABLE\ Input\ (VB-Audio\ Virtual\ Cable)"
load-module module-remap-source source_name=cable_out master=cable_in.monitor source_properties=device.description="CABLE\ Output\ (VB-Audio\ Virtual\ Cable)"
load-module module-null-sink sink_name=headphones rate=48000 channels=2 sink_properties=device.description=Headphones
load-module module-sine-source source_name=test_mic rate=48000 frequency=440
update-source-proplist test_mic device.description="Test Mic"
set-default-sink headphones
set-default-source test_mic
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
  local i
  for i in $(seq 1 100); do
    if pactl info >/dev/null 2>&1 && pactl list short sources 2>/dev/null | grep -q test_mic; then
      return 0
    fi
    if ! kill -0 "$AUDIO_BENCH_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "audio bench: the sound server did not start" >&2
  cat "$AUDIO_BENCH_DIR/pulse.log" >&2 || true
  return 1
}

audio_bench_stop() {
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
