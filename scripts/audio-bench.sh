# The audio test bench: a private sound server with a virtual cable, headphones and a test
# microphone. Source this file, then call audio_bench_start [pulseaudio|pipewire] and
# audio_bench_stop. The server is PulseAudio unless named (or AUDIO_BENCH_SERVER names it); both
# make the same devices under the same names:
#
#   "CABLE Input (VB-Audio Virtual Cable)"   null sink cable_in (48 kHz stereo)
#   "CABLE Output (VB-Audio Virtual Cable)"  remap source cable_out on cable_in's monitor
#   "Headphones"                             null sink headphones, the default sink
#   "Test Mic"                               remap source test_mic, the default source, on the
#                                            monitor of null sink mic_feed ("Mic Feed"), into which
#                                            a 440 Hz sine is played
#
# PulseAudio: one daemon. Its sine source module would be the obvious test microphone, but it
# delivers its audio in blocks of two seconds whatever the recorder asks for; a real microphone
# delivers a few milliseconds at a time, and so does this one. PulseAudio plays the sine itself
# (module-sine into "Mic Feed").
# PipeWire: pipewire, wireplumber and pipewire-pulse on a session bus of their own, without
# systemd, in a private XDG_RUNTIME_DIR. pipewire-pulse has no sine module, so a client plays the
# sine into "Mic Feed", started again whenever that sink comes back.
#
# It exports PULSE_SERVER (clients, pactl), PULSE_RUNTIME_PATH, TAMBERLYNC_BENCH_SERVER
# ("pulseaudio" or "pipewire"), TAMBERLYNC_BENCH_PID (the process clients talk to, for tests that
# stop it), TAMBERLYNC_BENCH_DEVICES (the commands that make the devices, one a line, for tests
# that rebuild them: each line is a command of PulseAudio's command line and, with the text after
# the module name as one argument, of pactl) and, on PulseAudio only, TAMBERLYNC_BENCH_CLI (the
# daemon's command-line socket; PipeWire has none), on PipeWire only PIPEWIRE_RUNTIME_DIR (for
# pw-cli and its kin).

audio_bench_write_config() {
  local dir=$1 server=$2
  # Quoted property lists in this form are read alike by both servers.
  {
    echo "load-module module-null-sink sink_name=cable_in rate=48000 channels=2 sink_properties='device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'"
    echo "load-module module-remap-source source_name=cable_out master=cable_in.monitor source_properties='device.description=\"CABLE Output (VB-Audio Virtual Cable)\"'"
    echo "load-module module-null-sink sink_name=headphones rate=48000 channels=2 sink_properties='device.description=\"Headphones\"'"
    echo "load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 sink_properties='device.description=\"Mic Feed\"'"
    if [ "$server" = pulseaudio ]; then echo "load-module module-sine sink=mic_feed frequency=440"; fi
    echo "load-module module-remap-source source_name=test_mic master=mic_feed.monitor channels=1 source_properties='device.description=\"Test Mic\"'"
    echo "set-default-sink headphones"
    echo "set-default-source test_mic"
  } > "$dir/devices.pa"
  cat > "$dir/bench.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/run/native
load-module module-cli-protocol-unix socket=$dir/run/cli
.include $dir/devices.pa
PA
  cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/run/bus</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
}

# Runs one line of the devices file through pactl.
audio_bench_pactl_line() {
  local line=$1 command module rest
  read -r command module rest <<<"$line"
  if [ "$command" = load-module ]; then
    pactl load-module "$module" "$rest" >/dev/null
  else
    pactl "$command" "$module" $rest
  fi
}

# Starts a background loop that runs "$@" again whenever it ends, as long as the server lives.
audio_bench_keep() {
  ( child=
    trap 'kill $child 2>/dev/null; wait $child 2>/dev/null; exit 0' TERM
    # A run that failed (its device gone) is started again like any other, also under the
    # caller's errexit.
    while kill -0 "$AUDIO_BENCH_PID" 2>/dev/null; do
      "$@" &
      child=$!
      wait "$child" || true
      sleep 0.2
    done ) &
  AUDIO_BENCH_KEEPERS+=($!)
}

# A low-latency recording of one source, for as long as that source exists. When a source goes
# away, PulseAudio moves its recordings to another one: this one then ends instead, so that the
# loop starts it again on the source that comes back under the same name.
audio_bench_listen() {
  local source=$1 index child
  index=$(audio_bench_source_index "$source")
  [ -n "$index" ] || return 0
  parec --device="$source" --latency-msec=10 --raw >/dev/null 2>&1 &
  child=$!
  trap 'kill $child 2>/dev/null; exit 0' TERM
  while kill -0 "$child" 2>/dev/null; do
    sleep 1
    [ "$(audio_bench_source_index "$source")" = "$index" ] || kill "$child" 2>/dev/null
  done
  wait "$child" 2>/dev/null || true
}

audio_bench_source_index() {
  pactl list short sources 2>/dev/null | awk -v name="$1" '$2 == name {print $1}'
}

# The sine into "Mic Feed". A stream that may not be moved is ended by the server when its sink
# goes away, so it never plays into another sink, and the loop starts it again on the new one.
audio_bench_sine() {
  sox -q -n -t raw -r 48000 -c 1 -e float -b 32 - synth sine 440 vol 0.5 2>/dev/null |
    pacat --device=mic_feed --property=node.dont-reconnect=true --format=float32le --channels=1 --rate=48000 \
      --latency-msec=10 --raw 2>/dev/null
}

# The daemon runs as a user's does (Debian's daemon.conf): its main thread at nice -11 and its
# device threads real-time, as PipeWire's threads run here too. AUDIO_BENCH_REALTIME=no starts it
# as an ordinary process instead, the harsher case for its clients on a busy machine.
# AUDIO_BENCH_PA_LOG_LEVEL=4 has it log at debug level (rewinds, underruns) in its pulse.log.
audio_bench_start_pulseaudio() {
  HOME="$AUDIO_BENCH_DIR/home" XDG_RUNTIME_DIR="$AUDIO_BENCH_DIR/run" \
  PULSE_RUNTIME_PATH="$AUDIO_BENCH_DIR/run" PULSE_STATE_PATH="$AUDIO_BENCH_DIR/state" \
    pulseaudio -n -F "$AUDIO_BENCH_DIR/bench.pa" --daemonize=no --system=no --exit-idle-time=-1 \
      --use-pid-file=no --disallow-exit --realtime=${AUDIO_BENCH_REALTIME:-yes} --high-priority=${AUDIO_BENCH_REALTIME:-yes} \
      ${AUDIO_BENCH_PA_LOG_LEVEL:+--log-level=$AUDIO_BENCH_PA_LOG_LEVEL} --log-target="file:$AUDIO_BENCH_DIR/pulse.log" &
  AUDIO_BENCH_PID=$!
  AUDIO_BENCH_PIDS=("$AUDIO_BENCH_PID")
  export PULSE_SERVER="unix:$AUDIO_BENCH_DIR/run/native"
  export PULSE_RUNTIME_PATH="$AUDIO_BENCH_DIR/run"
  export TAMBERLYNC_BENCH_CLI="$AUDIO_BENCH_DIR/run/cli"
}

audio_bench_start_pipewire() {
  local run="$AUDIO_BENCH_DIR/run" log="$AUDIO_BENCH_DIR/pulse.log" i
  chmod 700 "$run"
  # Nothing of the user's own session: its bus, its configuration, its saved stream targets.
  local -a env=(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$AUDIO_BENCH_DIR/home" XDG_RUNTIME_DIR="$run"
    XDG_CONFIG_HOME="$AUDIO_BENCH_DIR/home/.config" XDG_STATE_HOME="$AUDIO_BENCH_DIR/state"
    XDG_DATA_HOME="$AUDIO_BENCH_DIR/home/.local/share" PULSE_RUNTIME_PATH="$run/pulse"
    DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus" PIPEWIRE_RUNTIME_DIR="$run")
  dbus-daemon --nofork --config-file="$AUDIO_BENCH_DIR/bus.conf" >>"$log" 2>&1 &
  AUDIO_BENCH_PIDS=($!)
  for i in $(seq 1 50); do [ -S "$run/bus" ] && break; sleep 0.1; done
  "${env[@]}" pipewire >>"$log" 2>&1 &
  AUDIO_BENCH_PIDS+=($!)
  for i in $(seq 1 50); do [ -S "$run/pipewire-0" ] && break; sleep 0.1; done
  "${env[@]}" wireplumber >>"$log" 2>&1 &
  AUDIO_BENCH_PIDS+=($!)
  "${env[@]}" pipewire-pulse >>"$log" 2>&1 &
  AUDIO_BENCH_PID=$!
  AUDIO_BENCH_PIDS+=("$AUDIO_BENCH_PID")
  export PULSE_SERVER="unix:$run/pulse/native"
  export PULSE_RUNTIME_PATH="$run/pulse"
  export PIPEWIRE_RUNTIME_DIR="$run"
  unset TAMBERLYNC_BENCH_CLI
  for i in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  local line
  while IFS= read -r line; do
    # The default sink and source are kept by WirePlumber: they can be set once it has started.
    for i in $(seq 1 100); do
      audio_bench_pactl_line "$line" 2>/dev/null && continue 2
      [[ $line == set-default-* ]] || break
      sleep 0.1
    done
    echo "audio bench: $line failed" >&2
    return 1
  done < "$AUDIO_BENCH_DIR/devices.pa"
}

audio_bench_start() {
  local server=${1:-${AUDIO_BENCH_SERVER:-pulseaudio}}
  case $server in
    pulseaudio|pipewire) ;;
    *) echo "audio bench: unknown sound server $server (pulseaudio or pipewire)" >&2; return 1 ;;
  esac
  AUDIO_BENCH_DIR=$(mktemp -d /tmp/tamberlync-bench.XXXXXX)
  mkdir -p "$AUDIO_BENCH_DIR/run" "$AUDIO_BENCH_DIR/home" "$AUDIO_BENCH_DIR/state"
  audio_bench_write_config "$AUDIO_BENCH_DIR" "$server"
  AUDIO_BENCH_KEEPERS=()
  "audio_bench_start_$server" || { audio_bench_fail; return 1; }
  export TAMBERLYNC_BENCH_SERVER=$server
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
    audio_bench_fail
    return 1
  fi
  if [ "$server" = pipewire ]; then
    audio_bench_keep audio_bench_sine
    audio_bench_wait_for_sine || { audio_bench_fail; return 1; }
    return 0
  fi
  # An idle null sink of PulseAudio renders in blocks of two seconds, unlike a sound card. A small
  # recording on each monitor keeps both sinks at about 10 ms, so what is played is heard at once;
  # the loop starts it again when a test has unloaded and restored the cable.
  local monitor
  for monitor in cable_in.monitor headphones.monitor mic_feed.monitor; do
    audio_bench_keep audio_bench_listen "$monitor"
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
  audio_bench_fail
  return 1
}

# Waits until the test microphone carries the sine.
audio_bench_wait_for_sine() {
  local i
  for i in $(seq 1 100); do
    # parec ends on the broken pipe once head has enough; only awk's verdict counts (pipefail).
    if { parec --device=test_mic --format=s16le --channels=1 --rate=48000 --latency-msec=10 --raw 2>/dev/null || true; } |
         head -c 19200 | od -An -td2 -v | tr -s ' ' '\n' | awk '$1 > 12000 || $1 < -12000 {f=1} END {exit !f}'; then
      return 0
    fi
    sleep 0.1
  done
  echo "audio bench: the test microphone stays silent" >&2
  return 1
}

audio_bench_fail() {
  cat "$AUDIO_BENCH_DIR/pulse.log" >&2 2>/dev/null || true
  audio_bench_stop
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
  # The clients' server first, the bus last.
  local i
  for (( i=${#AUDIO_BENCH_PIDS[@]}-1; i>=0; i-- )); do
    kill "${AUDIO_BENCH_PIDS[$i]}" 2>/dev/null || true
    wait "${AUDIO_BENCH_PIDS[$i]}" 2>/dev/null || true
  done
  AUDIO_BENCH_PIDS=()
  AUDIO_BENCH_PID=
  unset PIPEWIRE_RUNTIME_DIR
  if [ -n "${AUDIO_BENCH_DIR:-}" ]; then
    rm -rf "$AUDIO_BENCH_DIR"
    AUDIO_BENCH_DIR=
  fi
}
