// Writes small H.264 clips with libavformat for the background-video tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace osegtest {

// Writes a Matroska file with an H.264 stream of `frames` pictures at `fps`,
// each uniformly grey at luma 16 + 6 * index. With `garbage` the packets hold
// bytes no decoder turns into a picture.
inline void write_clip(const std::filesystem::path& path, int frames, int fps, int w, int h, bool garbage = false, int announce_w = 0,
                int announce_h = 0) {
  AVFormatContext* fmt = nullptr;
  // A failed ASSERT returns from this helper only, not from the calling test.
  ASSERT_GE(avformat_alloc_output_context2(&fmt, nullptr, "matroska", path.c_str()), 0);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  ASSERT_TRUE(codec);
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = w;
  enc->height = h;
  // One tick per frame, so a picture's timestamp is simply its index.
  enc->time_base = {1, fps};
  enc->framerate = {fps, 1};
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->gop_size = fps;
  // Without B-frames the packets leave the encoder in display order.
  enc->max_b_frames = 0;
  // Matroska keeps the H.264 parameter sets in its header, so the flag must be set before the
  // encoder is opened.
  enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
  av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
  ASSERT_GE(avcodec_open2(enc, codec, nullptr), 0);
  AVStream* st = avformat_new_stream(fmt, nullptr);
  avcodec_parameters_from_context(st->codecpar, enc);
  // Changes only the size the container announces; the encoded pictures stay w x h.
  if (announce_w) {
    st->codecpar->width = announce_w;
    st->codecpar->height = announce_h;
  }
  st->time_base = enc->time_base;
  ASSERT_GE(avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  // The muxer may replace the stream's time base here, which is why timestamps are rescaled
  // afterwards. With milliseconds, frame 3 at 25 fps lands at 120.
  ASSERT_GE(avformat_write_header(fmt, nullptr), 0);
  AVFrame* f = av_frame_alloc();
  f->format = enc->pix_fmt;
  f->width = w;
  f->height = h;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  // The muxer takes over the packet's data and leaves it blank, so one packet serves for all.
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      av_interleaved_write_frame(fmt, pkt);
    }
  };
  for (int i = 0; garbage && i < frames; ++i) {
    std::vector<uint8_t> junk(50, uint8_t(0x5A + i));
    av_new_packet(pkt, int(junk.size()));
    memcpy(pkt->data, junk.data(), junk.size());
    pkt->pts = pkt->dts = av_rescale_q(i, enc->time_base, st->time_base);
    pkt->stream_index = st->index;
    av_interleaved_write_frame(fmt, pkt);
  }
  for (int i = 0; !garbage && i < frames; ++i) {
    // The encoder may still hold the previous picture's buffer.
    av_frame_make_writable(f);
    // Row by row, because a line can be longer than w.
    for (int y = 0; y < h; ++y) memset(f->data[0] + y * f->linesize[0], 16 + 6 * i, w);
    for (int y = 0; y < h / 2; ++y) {
      memset(f->data[1] + y * f->linesize[1], 128, w / 2);
      memset(f->data[2] + y * f->linesize[2], 128, w / 2);
    }
    f->pts = i;
    avcodec_send_frame(enc, f);
    drain();
  }
  if (!garbage) {
    // A null frame makes the encoder hand out what it still holds, before the trailer is written.
    avcodec_send_frame(enc, nullptr);
    drain();
  }
  av_write_trailer(fmt);
  avio_closep(&fmt->pb);
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&enc);
  avformat_free_context(fmt);
}

}  // namespace osegtest
