#pragma once

namespace tamberlync::audio {

// What became of a thread's request for real-time scheduling.
enum class Realtime {
  Granted,  // the thread now runs under SCHED_RR (asked of the kernel, or of RealtimeKit)
  Refused,  // neither the kernel nor RealtimeKit allowed it: the thread runs as it did
};

// Asks for real-time scheduling for the calling thread, as desktop audio clients do: first of the
// kernel itself, within RLIMIT_RTPRIO (or with the privilege to exceed it), then of RealtimeKit
// (org.freedesktop.RealtimeKit1 on the system bus). Before either, RLIMIT_RTTIME is lowered to
// what RealtimeKit allows (200 ms by default): a real-time thread that runs that long without
// blocking is sent SIGXCPU and then killed, so a runaway audio thread cannot take the machine.
// The policy carries SCHED_RESET_ON_FORK, so a process started from this thread runs normally.
//
// A refusal is written to standard error once per process, and the thread goes on as it is.
Realtime make_thread_realtime();

// The real-time priority asked for: above every normal thread and one below the sound server's
// own mixing thread (PulseAudio's default is 5; RealtimeKit grants at most 20 by default).
inline constexpr int kAudioThreadPriority = 4;

}  // namespace tamberlync::audio
