#include "audio/libav.h"

extern "C" {
#include <libavutil/macros.h>
}

#include "opened_library.h"

namespace tamberlync::audio {

namespace {

std::expected<LibAv, std::string> open_and_quiet() {
  auto av = open_libav(libav_files());
  // FFmpeg's own diagnostics would add lines to standard error that the program does not write.
  if (av) av->av_log_set_level(AV_LOG_QUIET);
  return av;
}

// Never destroyed: a preload may still run while the process ends.
OpenedLibrary<LibAv>& library() {
  static auto* opened = new OpenedLibrary<LibAv>(open_and_quiet);
  return *opened;
}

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
    if (!*slot) return std::unexpected(loader_error("the audio decoder library " + *file + " could not be loaded"));
  }
  LibAv av;
#define TAMBERLYNC_LIBAV_FIND(library, name)                                                                \
  av.name = reinterpret_cast<decltype(av.name)>(dlsym(handle.library, #name));                              \
  if (!av.name) return std::unexpected(loader_error("the audio decoder library " + files.library + " lacks " #name));
  TAMBERLYNC_LIBAV_CALLS(TAMBERLYNC_LIBAV_FIND)
#undef TAMBERLYNC_LIBAV_FIND
  return av;
}

std::expected<const LibAv*, std::string> load_libav() { return library().load(); }

const LibAv& libav() { return library().table(); }

void preload_libav() { library().preload(); }

}  // namespace tamberlync::audio
