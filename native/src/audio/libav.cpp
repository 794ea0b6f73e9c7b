#include "audio/libav.h"

#include <dlfcn.h>

#include <mutex>
#include <system_error>
#include <thread>

extern "C" {
#include <libavutil/macros.h>
}

#include "fatal.h"

namespace tamberlync::audio {

namespace {

std::string dl_error(const std::string& what) {
  const char* detail = dlerror();
  return what + (detail ? std::string(": ") + detail : std::string());
}

std::once_flag loaded;
std::expected<LibAv, std::string>* table = nullptr;  // set once, under `loaded`, then never changed

}  // namespace

LibAvFiles libav_files() {
  return {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
          "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
          "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
          "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
}

std::expected<LibAv, std::string> open_libav(const LibAvFiles& files) {
  struct Opened {
    void* avutil = nullptr;
    void* swresample = nullptr;
    void* avcodec = nullptr;
    void* avformat = nullptr;
  } handle;
  for (auto [slot, file] : {std::pair{&handle.avutil, &files.avutil}, {&handle.swresample, &files.swresample},
                            {&handle.avcodec, &files.avcodec}, {&handle.avformat, &files.avformat}}) {
    *slot = dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!*slot) return std::unexpected(dl_error("the audio decoder library " + *file + " could not be loaded"));
  }
  LibAv av;
#define TAMBERLYNC_LIBAV_FIND(library, name)                                                                \
  av.name = reinterpret_cast<decltype(av.name)>(dlsym(handle.library, #name));                              \
  if (!av.name) return std::unexpected(dl_error("the audio decoder library " + files.library + " lacks " #name));
  TAMBERLYNC_LIBAV_CALLS(TAMBERLYNC_LIBAV_FIND)
#undef TAMBERLYNC_LIBAV_FIND
  return av;
}

std::expected<const LibAv*, std::string> load_libav() {
  std::call_once(loaded, [] {
    table = new std::expected<LibAv, std::string>(open_libav(libav_files()));
    // FFmpeg's own diagnostics would add lines to standard error that the program does not write.
    if (*table) (*table)->av_log_set_level(AV_LOG_QUIET);
  });
  if (!*table) return std::unexpected(table->error());
  return &**table;
}

const LibAv& libav() {
  ensure(table && *table, "the audio decoder libraries are used before they were loaded");
  return **table;
}

void preload_libav() {
  try {
    std::thread([] { (void)load_libav(); }).detach();
  } catch (const std::system_error&) {
    // Without a thread of its own, the first clip loads them.
  }
}

}  // namespace tamberlync::audio
