// The FFmpeg libraries the decoder calls, opened when first needed instead of with the program.
// They bring every codec library FFmpeg was built with (sixty-odd on Debian), whose loading
// would otherwise come before the program's first line, a good part of its start-up.
#pragma once

#include <expected>
#include <span>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace tamberlync::audio {

// Each call the decoder makes, by library.
#define TAMBERLYNC_LIBAV_CALLS(X)                                                                              \
  X(avutil, av_channel_layout_compare)                                                                         \
  X(avutil, av_channel_layout_copy)                                                                            \
  X(avutil, av_channel_layout_default)                                                                         \
  X(avutil, av_channel_layout_uninit)                                                                          \
  X(avutil, av_dict_get)                                                                                       \
  X(avutil, av_frame_alloc)                                                                                    \
  X(avutil, av_frame_free)                                                                                     \
  X(avutil, av_frame_unref)                                                                                    \
  X(avutil, av_free)                                                                                           \
  X(avutil, av_freep)                                                                                          \
  X(avutil, av_log_set_level)                                                                                  \
  X(avutil, av_malloc)                                                                                         \
  X(avutil, av_rescale_q)                                                                                      \
  X(avutil, av_strerror)                                                                                       \
  X(avcodec, av_get_bits_per_sample)                                                                           \
  X(avcodec, av_packet_alloc)                                                                                  \
  X(avcodec, av_packet_free)                                                                                   \
  X(avcodec, av_packet_get_side_data)                                                                          \
  X(avcodec, av_packet_unref)                                                                                  \
  X(avcodec, avcodec_alloc_context3)                                                                           \
  X(avcodec, avcodec_find_decoder)                                                                             \
  X(avcodec, avcodec_flush_buffers)                                                                            \
  X(avcodec, avcodec_free_context)                                                                             \
  X(avcodec, avcodec_get_name)                                                                                 \
  X(avcodec, avcodec_open2)                                                                                    \
  X(avcodec, avcodec_parameters_to_context)                                                                    \
  X(avcodec, avcodec_receive_frame)                                                                            \
  X(avcodec, avcodec_send_packet)                                                                              \
  X(avformat, av_probe_input_buffer2)                                                                          \
  X(avformat, av_read_frame)                                                                                   \
  X(avformat, av_seek_frame)                                                                                   \
  X(avformat, avformat_alloc_context)                                                                          \
  X(avformat, avformat_close_input)                                                                            \
  X(avformat, avformat_open_input)                                                                             \
  X(avformat, avio_alloc_context)                                                                              \
  X(avformat, avio_context_free)                                                                               \
  X(swresample, swr_alloc_set_opts2)                                                                           \
  X(swresample, swr_convert)                                                                                   \
  X(swresample, swr_free)                                                                                      \
  X(swresample, swr_get_out_samples)                                                                           \
  X(swresample, swr_init)

struct LibAv {
#define TAMBERLYNC_LIBAV_POINTER(library, name) decltype(&::name) name = nullptr;
  TAMBERLYNC_LIBAV_CALLS(TAMBERLYNC_LIBAV_POINTER)
#undef TAMBERLYNC_LIBAV_POINTER
};

// The file names of the four libraries, in the order they are opened (each after those it needs),
// of the major versions the program was built against.
struct LibAvFiles {
  std::string avutil, swresample, avcodec, avformat;
};
LibAvFiles libav_files();

// Opens the libraries and finds every call. Loaded libraries stay for the life of the process.
std::expected<LibAv, std::string> open_libav(const LibAvFiles& files);

// The process's table: the first call opens the libraries, later and concurrent calls wait for it
// and get the same answer.
std::expected<const LibAv*, std::string> load_libav();

// The table, for code that has had a table from load_libav.
const LibAv& libav();

// Starts load_libav on a thread of its own, so that the first clip played need not wait for it.
void preload_libav();

}  // namespace tamberlync::audio
