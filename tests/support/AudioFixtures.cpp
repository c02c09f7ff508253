/*
 * Makes test signals, writes them to files through the platform AAC writer or FFmpeg encoders,
 * reads files back through platform::AudioFile, and measures the result: peak position, tone
 * strength, RMS, correlation, decoder offset and the MPEG-4 box layout. The signal generators are
 * pure functions of their arguments. The FFmpeg writers and remuxers throw std::runtime_error
 * naming the stage that failed. The remux helpers copy compressed packets without decoding, so
 * long files cost only copying.
 */
#include "tests/support/AudioFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <stdexcept>

#include "platform/audio/AacFileWriter.h"
#include "platform/audio/AudioFile.h"
#include "tests/support/TemporaryFolder.h"

namespace testsupport {

std::vector<float> sine(double frequency, double sampleRate, std::size_t frames, float amplitude) {
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // The phase comes from i directly rather than being accumulated, so it does not drift over
    // long buffers.
    samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / sampleRate));
  }
  return samples;
}

std::vector<float> gaussianNoise(std::size_t frames, unsigned seed, float level) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, level);
  std::vector<float> samples(frames);
  for (float& sample : samples) sample = normal(random);
  return samples;
}

std::vector<float> chirp(double from, double to, double sampleRate, std::size_t frames, float amplitude) {
  std::vector<float> samples(frames);
  const double seconds = static_cast<double>(frames) / sampleRate;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    // Instantaneous frequency is from + (to - from) t / seconds, rising linearly: 100 to 1100 Hz
    // over 2 s passes 600 Hz at 1 s.
    const double phase = 2 * std::numbers::pi * (from * t + (to - from) * t * t / (2 * seconds));
    samples[i] = amplitude * static_cast<float>(std::sin(phase));
  }
  return samples;
}

std::vector<float> click(std::size_t frames, std::size_t at, float amplitude) {
  std::vector<float> samples(frames, 0.0f);
  // at() throws std::out_of_range when `at` is not below `frames`.
  samples.at(at) = amplitude;
  return samples;
}

std::vector<float> bursts(double sampleRate, double seconds, const std::vector<double>& starts,
                          double burstSeconds) {
  // Lengths truncate; bursts start at phase zero, are cut off at the track's end, and a later
  // burst overwrites an earlier one where they overlap.
  std::vector<float> track(static_cast<std::size_t>(seconds * sampleRate), 0.0f);
  const auto length = static_cast<std::size_t>(burstSeconds * sampleRate);
  for (double start : starts) {
    const auto first = static_cast<std::size_t>(start * sampleRate);
    for (std::size_t i = 0; i < length && first + i < track.size(); ++i) {
      track[first + i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / sampleRate));
    }
  }
  return track;
}

std::unique_ptr<platform::PcmBuffer> floatBuffer(double sampleRate, const Channels& channels) {
  // The frame count comes from channel 0, so `channels` must not be empty.
  const auto frames = static_cast<std::uint32_t>(channels.at(0).size());
  auto buffer = platform::PcmBuffer::make(
      platform::AudioFormat::float32(sampleRate, static_cast<std::uint32_t>(channels.size())), frames);
  // std::copy, not memcpy: an empty channel's data() may be null.
  for (std::size_t c = 0; c < channels.size(); ++c) {
    std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
  }
  buffer->setFrameLength(frames);
  return buffer;
}

void writeAac(const std::filesystem::path& path, double sampleRate, const Channels& channels,
              std::int64_t bitRate) {
  platform::AacFileWriter writer(
      path, {sampleRate, static_cast<std::uint32_t>(channels.size()), bitRate});
  writer.write(*floatBuffer(sampleRate, channels));
  writer.close();
}

namespace {

// Stores `value` as sample `index` of `channel` in `frame`, in the frame's sample type.
void putSample(AVFrame& frame, int channel, int index, float value) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format);
  const int channels = frame.ch_layout.nb_channels;
  // Planar frames keep one plane per channel; packed ones interleave in plane 0, so stereo channel
  // 1, sample 3 lands in slot 7.
  const int slot = planar ? index : index * channels + channel;
  std::uint8_t* data = frame.extended_data[planar ? channel : 0];
  const float clamped = std::clamp(value, -1.0f, 1.0f);
  // Mapping to the packed type lets one case serve both FLTP and FLT; floats are stored as given,
  // integers are clamped first so ±1 maps to ±32767 without wrapping.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(data)[slot] = value; break;
    case AV_SAMPLE_FMT_S16:
      reinterpret_cast<std::int16_t*>(data)[slot] = static_cast<std::int16_t>(std::lround(clamped * 32767));
      break;
    case AV_SAMPLE_FMT_S32:
      reinterpret_cast<std::int32_t*>(data)[slot] =
          static_cast<std::int32_t>(std::llround(double{clamped} * 2147483647.0));
      break;
    default: throw std::runtime_error("encode: unsupported sample type");
  }
}

}  // namespace

void writeEncoded(const std::filesystem::path& path, double sampleRate, const Channels& channels,
                  const char* encoder, std::int64_t bitRate) {
  auto check = [](int status, const char* what) {
    if (status < 0) throw std::runtime_error(std::string("encode: ") + what);
  };
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
  if (!codec) throw std::runtime_error(std::string("encode: no encoder ") + encoder);
  AVFormatContext* output = nullptr;
  check(avformat_alloc_output_context2(&output, nullptr, nullptr, path.c_str()), "container");
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->sample_rate = static_cast<int>(sampleRate);
  av_channel_layout_default(&context->ch_layout, static_cast<int>(channels.size()));
  // The encoder's first listed format, replaced by a float one where listed (the last listed
  // wins); with no list, S16.
  context->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  for (const AVSampleFormat* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == AV_SAMPLE_FMT_FLTP || *f == AV_SAMPLE_FMT_FLT) context->sample_fmt = *f;
  }
  context->bit_rate = bitRate;
  context->time_base = AVRational{1, context->sample_rate};
  // Containers such as MP4 want codec setup in the stream parameters rather than in-band.
  if (output->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(context, codec, nullptr), "open encoder");
  AVStream* stream = avformat_new_stream(output, nullptr);
  // Copied after avcodec_open2 so that the setup data opening produced is included.
  check(avcodec_parameters_from_context(stream->codecpar, context), "parameters");
  stream->time_base = context->time_base;
  check(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), "create");
  check(avformat_write_header(output, nullptr), "header");

  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(context, packet) == 0) {
      av_packet_rescale_ts(packet, context->time_base, stream->time_base);
      packet->stream_index = 0;
      check(av_interleaved_write_frame(output, packet), "write");
    }
  };
  // Encoders that take any frame size report 0 and get 4096; the last frame may be shorter, as 784
  // of 10000 samples at 1024 a frame.
  const int frameSize = context->frame_size > 0 ? context->frame_size : 4096;
  const auto total = static_cast<int>(channels.at(0).size());
  AVFrame* frame = av_frame_alloc();
  for (int at = 0; at < total; at += frameSize) {
    const int n = std::min(frameSize, total - at);
    frame->nb_samples = n;
    frame->format = context->sample_fmt;
    frame->sample_rate = context->sample_rate;
    // Layout and buffer are set for every frame because av_frame_unref below clears them.
    check(av_channel_layout_copy(&frame->ch_layout, &context->ch_layout), "layout");
    check(av_frame_get_buffer(frame, 0), "frame");
    for (int c = 0; c < static_cast<int>(channels.size()); ++c) {
      for (int i = 0; i < n; ++i) putSample(*frame, c, i, channels[c][at + i]);
    }
    // In samples, which the 1/sample_rate time base makes the right unit.
    frame->pts = at;
    check(avcodec_send_frame(context, frame), "send");
    av_frame_unref(frame);
    drain();
  }
  // A null frame makes the encoder give up its delayed packets before the trailer.
  check(avcodec_send_frame(context, nullptr), "flush");
  drain();
  check(av_write_trailer(output), "trailer");
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  avio_closep(&output->pb);
  avformat_free_context(output);
}

DecodedAudio readAudioFile(const std::filesystem::path& path) {
  platform::AudioFile file(path);
  DecodedAudio decoded;
  decoded.sampleRate = file.processingFormat().sampleRate();
  decoded.length = file.length();
  decoded.channels.resize(file.processingFormat().channelCount());
  // Read in 8192-frame blocks until a read yields no frames, each plane appended to its channel.
  auto buffer = platform::PcmBuffer::make(file.processingFormat(), 8192);
  for (;;) {
    file.read(*buffer, buffer->frameCapacity());
    if (buffer->frameLength() == 0) break;
    for (std::size_t c = 0; c < decoded.channels.size(); ++c) {
      const float* plane = buffer->floatChannelData()[c];
      decoded.channels[c].insert(decoded.channels[c].end(), plane, plane + buffer->frameLength());
    }
  }
  return decoded;
}

std::size_t peakIndex(const std::vector<float>& samples) {
  // Magnitudes are compared, so a negative peak counts; ties give the first, and an empty vector
  // gives 0.
  auto it = std::max_element(samples.begin(), samples.end(),
                             [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  return static_cast<std::size_t>(it - samples.begin());
}

double toneMagnitude(const std::vector<float>& samples, double frequency, double sampleRate) {
  // Goertzel recurrence s = x + c·s1 − s2; the result is unnormalised and grows with length, about
  // N/2 times the amplitude for a sine on a bin.
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sampleRate);
  double previous = 0;
  double beforePrevious = 0;
  for (float sample : samples) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  return std::sqrt(previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious);
}

void remuxIndexFirst(const std::filesystem::path& from, const std::filesystem::path& to) {
  remuxRepeated(from, to, 1);
}

void remuxRepeated(const std::filesystem::path& from, const std::filesystem::path& to, int repeats) {
  auto check = [](int status, const char* what) {
    if (status < 0) throw std::runtime_error(std::string("remux: ") + what);
  };
  AVFormatContext* input = nullptr;
  check(avformat_open_input(&input, from.c_str(), nullptr, nullptr), "open");
  check(avformat_find_stream_info(input, nullptr), "stream info");
  AVFormatContext* output = nullptr;
  check(avformat_alloc_output_context2(&output, nullptr, nullptr, to.c_str()), "output");
  AVStream* stream = avformat_new_stream(output, nullptr);
  // Only stream 0's parameters and time base are taken.
  check(avcodec_parameters_copy(stream->codecpar, input->streams[0]->codecpar), "parameters");
  stream->time_base = input->streams[0]->time_base;
  check(avio_open(&output->pb, to.c_str(), AVIO_FLAG_WRITE), "create");
  AVDictionary* options = nullptr;
  // faststart has the muxer move moov ahead of mdat when the trailer is written; the timescale set
  // to the sample rate keeps movie durations in samples.
  av_dict_set(&options, "movflags", "faststart", 0);
  av_dict_set_int(&options, "movie_timescale", input->streams[0]->codecpar->sample_rate, 0);
  check(avformat_write_header(output, &options), "header");
  av_dict_free(&options);
  AVPacket* packet = av_packet_alloc();
  std::vector<AVPacket*> packets;
  // Every packet is cloned into memory first, since each repeat's shift needs the last packet.
  while (av_read_frame(input, packet) >= 0) {
    av_packet_rescale_ts(packet, input->streams[0]->time_base, stream->time_base);
    packet->stream_index = 0;
    packets.push_back(av_packet_clone(packet));
    av_packet_unref(packet);
  }
  // Each repeat follows on where the last one's final packet ends.
  const std::int64_t span = packets.empty() ? 0
      : packets.back()->pts + packets.back()->duration - packets.front()->pts;
  // With a first pts of 0 and a last of 9216 lasting 1024, span is 10240 and repeat r is shifted
  // by r·10240.
  for (int r = 0; r < repeats; ++r) {
    for (const AVPacket* source : packets) {
      // Writing takes over the packet's reference, so each pass refs the held clone again.
      check(av_packet_ref(packet, source), "packet");
      packet->pts += r * span;
      packet->dts += r * span;
      check(av_interleaved_write_frame(output, packet), "write");
    }
  }
  for (AVPacket* held : packets) av_packet_free(&held);
  av_packet_free(&packet);
  check(av_write_trailer(output), "trailer");
  avio_closep(&output->pb);
  avformat_free_context(output);
  avformat_close_input(&input);
}

double rms(const std::vector<float>& samples, std::size_t begin, std::size_t end) {
  double sum = 0;
  for (std::size_t i = begin; i < end; ++i) sum += double{samples[i]} * samples[i];
  // An empty range gives 0 instead of dividing by zero; squares are summed in double.
  return end > begin ? std::sqrt(sum / static_cast<double>(end - begin)) : 0.0;
}

void writeCutOffRecording(const std::filesystem::path& path, const std::vector<float>& samples) {
  TemporaryFolder folder;
  // The folder is declared first, so the writer is destroyed before the folder removes its files.
  platform::AacFileWriter writer(folder / "recording.m4a", {48000, 1, 96000, true});
  // Fed in 4096-frame pieces, as a live recording would be.
  for (std::size_t start = 0; start < samples.size(); start += 4096) {
    const std::size_t end = std::min(samples.size(), start + 4096);
    writer.write(*floatBuffer(48000, {std::vector<float>(samples.begin() + start, samples.begin() + end)}));
  }
  // Copied before the writer is closed or destroyed, so the copy holds only what it had put on
  // disk.
  std::filesystem::copy_file(folder / "recording.m4a", path, std::filesystem::copy_options::overwrite_existing);
}

std::vector<Box> topLevelBoxes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Box> boxes;
  const auto fileSize = static_cast<std::uint64_t>(std::filesystem::file_size(path));
  std::uint64_t at = 0;
  while (at + 8 <= fileSize) {
    unsigned char header[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(header), 8)) break;
    // A 32-bit big-endian size and a four-character type; size 1 means a 64-bit size follows, size
    // 0 that the box runs to the end of the file.
    std::uint64_t size = (std::uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    const std::string type(reinterpret_cast<char*>(header) + 4, 4);
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(header) + 8, 8)) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
    } else if (size == 0) {
      size = fileSize - at;
    }
    // Sizes under 8 would not advance the scan and end it; a box declaring more than the file
    // holds is still listed.
    if (size < 8) break;
    boxes.push_back(Box{type, at, size});
    at += size;
  }
  return boxes;
}

std::string topLevelBoxTypes(const std::filesystem::path& path) {
  std::string types;
  for (const Box& box : topLevelBoxes(path)) {
    // Padding boxes are left out.
    if (box.type != "free") types += (types.empty() ? "" : " ") + box.type;
  }
  return types;
}

std::string majorBrand(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[12];
  // A file under 12 bytes, or one not starting with ftyp, gives "".
  if (!in.read(head, sizeof head) || std::string(head + 4, 4) != "ftyp") return "";
  return std::string(head + 8, 4);
}

double correlation(const std::vector<float>& a, std::size_t aBegin, const std::vector<float>& b,
                   std::size_t bBegin, std::size_t count) {
  double meanA = 0, meanB = 0;
  // The first pass checks both ranges with at(), so the second can index directly.
  for (std::size_t i = 0; i < count; ++i) {
    meanA += a.at(aBegin + i);
    meanB += b.at(bBegin + i);
  }
  meanA /= static_cast<double>(count);
  meanB /= static_cast<double>(count);
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = a[aBegin + i] - meanA;
    const double y = b[bBegin + i] - meanB;
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  // A constant window, such as silence, gives 0, as does a count of 0.
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

std::size_t leadingOffset(const std::vector<float>& decoded, const std::vector<float>& source,
                          std::size_t maxLag) {
  // Half a second from the middle of what both hold: the higher a sweep has gone, the sharper it
  // tells one offset from the next.
  const std::size_t overlap = std::min(decoded.size() > maxLag ? decoded.size() - maxLag : 0, source.size());
  const std::size_t window = std::min<std::size_t>(24000, overlap);
  const std::size_t begin = (overlap - window) / 2;
  std::size_t best = 0;
  // Below any correlation, so lag 0 is always recorded; the strict comparison keeps the smallest
  // lag on ties, and an empty window returns 0.
  double bestScore = -2;
  for (std::size_t lag = 0; lag <= maxLag && window > 0; ++lag) {
    const double score = correlation(decoded, begin + lag, source, begin, window);
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

}  // namespace testsupport
