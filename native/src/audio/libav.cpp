/*
 * Opens the four FFmpeg libraries in the order they depend on one another and fills the call table
 * by finding each listed name in its own library. A single holder, made on first use, keeps the
 * process's table: load_libav, libav and preload_libav all go through it, with open_and_quiet as
 * the way it opens.
 */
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

// Each name ends in the major version taken from the headers at build time, so a library of
// another major version is never opened.
LibAvFiles libav_files() {
  return {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
          "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
          "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
          "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
}

std::expected<LibAv, std::string> open_libav(const LibAvFiles& files) {
  const std::string kind = "the audio decoder library";
  // Each after the libraries it needs.
  auto avutil = LibraryFile::open(kind, files.avutil);
  // The first library that fails to open stops the rest, and its error is returned as it stands.
  if (!avutil) return std::unexpected(avutil.error());
  auto swresample = LibraryFile::open(kind, files.swresample);
  if (!swresample) return std::unexpected(swresample.error());
  auto avcodec = LibraryFile::open(kind, files.avcodec);
  if (!avcodec) return std::unexpected(avcodec.error());
  auto avformat = LibraryFile::open(kind, files.avformat);
  if (!avformat) return std::unexpected(avformat.error());
  LibAv av;
// Finds one call in the library it is listed under and stores it in the table's pointer of the
// same name; the first call not found ends the load with its error.
#define TAMBERLYNC_LIBAV_FIND(library, name) \
  if (auto found = library->find(#name, av.name); !found) return std::unexpected(found.error());
  TAMBERLYNC_LIBAV_CALLS(TAMBERLYNC_LIBAV_FIND)
#undef TAMBERLYNC_LIBAV_FIND
  return av;
}

std::expected<const LibAv*, std::string> load_libav() { return library().load(); }

const LibAv& libav() { return library().table(); }

void preload_libav() { library().preload(); }

}  // namespace tamberlync::audio
