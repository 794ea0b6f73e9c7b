#include "audio/realtime.h"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tamberlync::audio {
namespace {

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

constexpr const char* kRefused =
    "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
    "glitches under load.\n";

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kObject = "/org/freedesktop/RealtimeKit1";
// RealtimeKit's default RTTimeUSecMax; it refuses a process whose limit is unset or higher.
constexpr rlim_t kDefaultRttimeUsec = 200'000;
constexpr int kRtkitTimeoutMs = 2000;

std::atomic<bool> refusal_told{false};

// Lowers RLIMIT_RTTIME (soft and hard) to `usec` when it is higher or unlimited.
bool limit_rttime(rlim_t usec) {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= usec && limit.rlim_cur <= usec) return true;
  rlimit lowered{std::min(limit.rlim_cur, usec), std::min(limit.rlim_max, usec)};
  return setrlimit(RLIMIT_RTTIME, &lowered) == 0;
}

bool set_round_robin(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // 0: the calling thread.
  return sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
}

// The kernel grants SCHED_RR up to RLIMIT_RTPRIO, or any priority with CAP_SYS_NICE (tried first:
// the limit is often 0 where the privilege is held).
bool ask_kernel() {
  if (set_round_robin(kAudioThreadPriority)) return true;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return false;
  const int priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kAudioThreadPriority));
  return set_round_robin(priority);
}

// Reads an integer property of RealtimeKit; false when it cannot be read.
bool rtkit_property(DBusConnection* bus, const char* name, int64_t& value) {
  DBusMessage* call = dbus_message_new_method_call(kService, kObject, "org.freedesktop.DBus.Properties", "Get");
  if (!call) return false;
  const char* interface = kService;
  dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kRtkitTimeoutMs, &error);
  dbus_message_unref(call);
  bool ok = false;
  if (reply) {
    DBusMessageIter iter, variant;
    if (dbus_message_iter_init(reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&iter, &variant);
      switch (dbus_message_iter_get_arg_type(&variant)) {
        case DBUS_TYPE_INT32: {
          dbus_int32_t v;
          dbus_message_iter_get_basic(&variant, &v);
          value = v;
          ok = true;
          break;
        }
        case DBUS_TYPE_INT64: {
          dbus_int64_t v;
          dbus_message_iter_get_basic(&variant, &v);
          value = v;
          ok = true;
          break;
        }
        default:
          break;
      }
    }
    dbus_message_unref(reply);
  }
  dbus_error_free(&error);
  return ok;
}

// RealtimeKit raises a thread of an unprivileged process to SCHED_RR (with SCHED_RESET_ON_FORK)
// when the process limits its real-time CPU time first.
bool ask_rtkit() {
  DBusError error;
  dbus_error_init(&error);
  // A private connection: the program's other users of the system bus (if any) are left alone, and
  // this one is closed again at once.
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  if (!bus) {
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  bool granted = false;
  int64_t max_priority = 0, max_rttime = 0;
  if (rtkit_property(bus, "MaxRealtimePriority", max_priority) && max_priority > 0) {
    if (!rtkit_property(bus, "RTTimeUSecMax", max_rttime) || max_rttime <= 0) max_rttime = kDefaultRttimeUsec;
    if (limit_rttime(static_cast<rlim_t>(max_rttime))) {
      dbus_uint64_t thread = static_cast<dbus_uint64_t>(syscall(SYS_gettid));
      dbus_uint32_t priority = static_cast<dbus_uint32_t>(std::min<int64_t>(max_priority, kAudioThreadPriority));
      DBusMessage* call = dbus_message_new_method_call(kService, kObject, kService, "MakeThreadRealtime");
      if (call) {
        dbus_message_append_args(call, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &priority, DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kRtkitTimeoutMs, &error);
        dbus_message_unref(call);
        if (reply) {
          granted = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
          dbus_message_unref(reply);
        }
      }
    }
  }
  dbus_error_free(&error);
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return granted;
}

}  // namespace

Realtime make_thread_realtime() {
  // The guard comes first: no thread of this process runs real-time without it.
  if (limit_rttime(kDefaultRttimeUsec) && (ask_kernel() || ask_rtkit())) return Realtime::Granted;
  if (!refusal_told.exchange(true)) {
    std::fputs(kRefused, stderr);
    std::fflush(stderr);
  }
  return Realtime::Refused;
}

}  // namespace tamberlync::audio
