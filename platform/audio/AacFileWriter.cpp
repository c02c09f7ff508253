#include "platform/audio/AacFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

#include <fcntl.h>
#include <unistd.h>

#include "platform/audio/AudioError.h"
#include "platform/audio/FfmpegFormats.h"
#include "platform/audio/FragmentedAac.h"

namespace platform {
namespace {

struct OutputContextDeleter {
  void operator()(AVFormatContext* context) const {
    if (context->flags & AVFMT_FLAG_CUSTOM_IO) {
      if (context->pb) av_freep(&context->pb->buffer);
      avio_context_free(&context->pb);
    } else if (context->pb && !(context->oformat->flags & AVFMT_NOFILE)) {
      avio_closep(&context->pb);
    }
    avformat_free_context(context);
  }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// A descriptor kept only to flush the file's data to disk; FFmpeg writes through its own. A live
// recording cuts a fragment each second and every one reaches the disk; faster writers (a file
// source) sync at most twice a second, so that disk flushes do not set their pace.
class SyncHandle {
 public:
  SyncHandle() = default;
  ~SyncHandle() { reset(); }
  SyncHandle(const SyncHandle&) = delete;
  SyncHandle& operator=(const SyncHandle&) = delete;

  void open(const std::string& path) {
    reset();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    lastSync_ = {};
  }
  // A file that cannot be synced costs durability after a power cut, not data.
  void sync() {
    const auto now = std::chrono::steady_clock::now();
    if (fd_ < 0 || now - lastSync_ < kMinimumInterval) return;
    ::fdatasync(fd_);
    lastSync_ = now;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static constexpr std::chrono::milliseconds kMinimumInterval{500};

  int fd_ = -1;
  std::chrono::steady_clock::time_point lastSync_{};
};

// The crash-safe file's way to the disk. FFmpeg writes into it and is always told that the write
// went through, so no error sticks to its output; the bytes reach the disk at drain(), in order,
// and what the disk refuses stays held until a later drain() gets it through. Each fragment's end is marked
// with the length of the time line up to it, so it is known how much audio the disk holds.
class HeldOutput {
 public:
  HeldOutput(int fd, PositionedWrite write) : fd_(fd), write_(std::move(write)) {}
  ~HeldOutput() { closeFile(); }
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  static int writePacket(void* opaque, std::uint8_t* bytes, int size) {
    static_cast<HeldOutput*>(opaque)->take(bytes, static_cast<std::size_t>(size));
    return size;
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* output = static_cast<HeldOutput*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return static_cast<std::int64_t>(output->end_);
      case SEEK_SET: break;
      case SEEK_CUR: offset += static_cast<std::int64_t>(output->position_); break;
      case SEEK_END: offset += static_cast<std::int64_t>(output->end_); break;
      default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    output->position_ = static_cast<std::uint64_t>(offset);
    return offset;
  }

  // Marks the end of what was written so far as a fragment's end, `timeline` frames long.
  void markFragment(std::int64_t timeline) {
    marks_.push_back({produced_, timeline});
    forgetWrittenMarks();
  }

  // Writes what is held; true when nothing is left.
  bool drain() {
    while (!held_.empty()) {
      Chunk& chunk = held_.front();
      const std::size_t left = chunk.bytes.size() - chunk.done;
      const std::int64_t n = write_ ? write_(fd_, chunk.bytes.data() + chunk.done, left, chunk.offset + chunk.done)
                                    : writeAt(fd_, chunk.bytes.data() + chunk.done, left, chunk.offset + chunk.done);
      if (n <= 0) {
        failure_ = n < 0 ? static_cast<int>(-n) : EIO;
        return false;
      }
      chunk.done += static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      if (chunk.done == chunk.bytes.size()) held_.pop_front();
    }
    failure_ = 0;
    forgetWrittenMarks();
    return true;
  }

  bool holds() const { return !held_.empty(); }
  int failure() const { return failure_; }
  // The time line of the fragments the disk holds whole.
  std::int64_t writtenTimeline() const { return writtenTimeline_; }
  // The time line of the fragments that wait in memory.
  std::int64_t heldTimeline() const {
    return marks_.empty() ? 0 : marks_.back().timeline - writtenTimeline_;
  }
  // Where the last fragment the disk holds whole ends.
  std::uint64_t writtenFragmentsEnd() const { return writtenFragmentsEnd_; }
  int fd() const { return fd_; }

  // Returns close(2)'s errno, 0 when it went well.
  int closeFile() {
    if (fd_ < 0) return 0;
    const int status = ::close(fd_);
    fd_ = -1;
    return status == 0 ? 0 : errno;
  }

 private:
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
    std::size_t done = 0;  // written from the front
  };
  struct Mark {
    std::uint64_t produced;  // bytes given to the output up to the fragment's end
    std::int64_t timeline;
  };

  void take(const std::uint8_t* bytes, std::size_t size) {
    if (!held_.empty() && held_.back().offset + held_.back().bytes.size() == position_) {
      held_.back().bytes.insert(held_.back().bytes.end(), bytes, bytes + size);
    } else {
      held_.push_back({position_, std::vector<std::uint8_t>(bytes, bytes + size)});
    }
    position_ += size;
    end_ = std::max(end_, position_);
    produced_ += size;
  }

  void forgetWrittenMarks() {
    while (!marks_.empty() && marks_.front().produced <= written_) {
      writtenTimeline_ = marks_.front().timeline;
      writtenFragmentsEnd_ = marks_.front().produced;
      marks_.pop_front();
    }
  }

  int fd_;
  PositionedWrite write_;
  std::deque<Chunk> held_;
  std::deque<Mark> marks_;
  std::uint64_t position_ = 0;  // where FFmpeg writes next
  std::uint64_t end_ = 0;       // the file's length as FFmpeg sees it
  std::uint64_t produced_ = 0;  // bytes given by FFmpeg
  std::uint64_t written_ = 0;   // of those, on disk
  std::int64_t writtenTimeline_ = 0;
  std::uint64_t writtenFragmentsEnd_ = 0;
  int failure_ = 0;
};

constexpr int kOutputBufferBytes = 64 * 1024;

}  // namespace

struct AacFileWriter::Impl {
  std::string path;
  std::unique_ptr<AVFormatContext, OutputContextDeleter> format;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> codec;
  AVStream* stream = nullptr;  // owned by `format`
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo;
  std::unique_ptr<AVFrame, FrameDeleter> frame;
  std::unique_ptr<AVPacket, PacketDeleter> packet;
  std::int64_t nextPts = 0;
  bool createdFile = false;
  bool open = false;
  bool crashSafe = false;
  std::int64_t fragmentFrames = 0;       // a fragment is cut once this much audio is waiting
  std::int64_t framesSinceFragment = 0;  // encoded into the fragment being gathered
  SyncHandle sync;
  PositionedWrite write;
  int heldSeconds = AacFileWriter::kHeldSeconds;
  std::unique_ptr<HeldOutput> output;    // a crash-safe file's way to the disk
  int frameSize = 1024;
  std::int64_t framesGiven = 0;          // to the FIFO, silence for dropped stretches included
  std::int64_t framesMuxed = 0;          // in packets handed to the muxer, priming included
  std::int64_t framesDropped = 0;        // given while too much was held, not yet made silence
  std::int64_t framesLost = 0;
  std::int64_t framesSinceRetry = 0;     // dropped since the held part was last tried
  std::int64_t closedTimeline = -1;      // the file's time line once closed

  void open_(const AacFileWriter::Settings& settings);
  void openOutput();
  void writeHeader(int rate);
  void give(float* const* planes, int frames);
  void encodeFromFifo(int frames);
  void send(AVFrame* input);
  void cutFragment();
  bool dropping() const { return framesDropped > 0; }
  bool resumeAfterDropping(int frames);
  void fillDroppedWithSilence();
  std::int64_t timeline() const { return std::max<std::int64_t>(0, framesMuxed - codec->initial_padding); }
  void finish();
  void finishCrashSafe();
};

namespace {

[[noreturn]] void throwCreate(const std::string& path, const std::string& what, int status) {
  throw AudioError::createFailed(path, what + ": " + AudioError::ffmpegMessage(status));
}

}  // namespace

void AacFileWriter::Impl::open_(const AacFileWriter::Settings& settings) {
  const int rate = static_cast<int>(std::lround(settings.sampleRate));
  AVFormatContext* rawFormat = nullptr;
  int status = avformat_alloc_output_context2(&rawFormat, nullptr, nullptr, path.c_str());
  if (status < 0 || !rawFormat) throwCreate(path, "no container for the file name", status);
  format.reset(rawFormat);

  const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
  if (!encoder) throw AudioError::createFailed(path, "FFmpeg has no AAC encoder");
  codec.reset(avcodec_alloc_context3(encoder));
  if (!codec) throw AudioError::createFailed(path, "out of memory");
  codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec->sample_rate = rate;
  av_channel_layout_default(&codec->ch_layout, static_cast<int>(settings.channelCount));
  codec->bit_rate = settings.bitRate;
  codec->time_base = AVRational{1, rate};
  if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  status = avcodec_open2(codec.get(), encoder, nullptr);
  if (status < 0) throwCreate(path, "the AAC encoder refused the settings", status);

  stream = avformat_new_stream(format.get(), nullptr);
  if (!stream) throw AudioError::createFailed(path, "out of memory");
  status = avcodec_parameters_from_context(stream->codecpar, codec.get());
  if (status < 0) throwCreate(path, "cannot describe the stream", status);
  stream->time_base = codec->time_base;

  crashSafe = settings.crashSafe && !(format->oformat->flags & AVFMT_NOFILE);
  write = settings.write;
  heldSeconds = settings.heldSeconds;
  if (crashSafe) {
    openOutput();
  } else if (!(format->oformat->flags & AVFMT_NOFILE)) {
    status = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (status < 0) throwCreate(path, "cannot open the file for writing", status);
  }
  createdFile = true;
  fragmentFrames = rate;
  writeHeader(rate);

  frameSize = codec->frame_size > 0 ? codec->frame_size : 1024;
  fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, static_cast<int>(settings.channelCount),
                                 frameSize));
  frame.reset(av_frame_alloc());
  packet.reset(av_packet_alloc());
  if (!fifo || !frame || !packet) throw AudioError::createFailed(path, "out of memory");
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = rate;
  frame->nb_samples = frameSize;
  av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
  status = av_frame_get_buffer(frame.get(), 0);
  if (status < 0) throwCreate(path, "cannot allocate a frame", status);
  open = true;
}

void AacFileWriter::Impl::openOutput() {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throwCreate(path, "cannot open the file for writing", AVERROR(errno));
  createdFile = true;
  output = std::make_unique<HeldOutput>(fd, write);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kOutputBufferBytes));
  if (!buffer) throw AudioError::createFailed(path, "out of memory");
  format->pb = avio_alloc_context(buffer, kOutputBufferBytes, 1, output.get(), nullptr,
                                  &HeldOutput::writePacket, &HeldOutput::seek);
  if (!format->pb) {
    av_free(buffer);
    throw AudioError::createFailed(path, "out of memory");
  }
  format->pb->seekable = AVIO_SEEKABLE_NORMAL;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
}

void AacFileWriter::Impl::writeHeader(int rate) {
  // The edit list is kept in the movie's time scale; at the sample rate it trims the encoder's
  // priming and padding to the exact sample (the default of 1000 per second rounds to 1 ms).
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "movie_timescale", rate, 0);
  if (crashSafe) {
    // The index grows with each fragment, so none is needed at the end; fragments are cut by
    // cutFragment() only.
    av_dict_set(&options, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
    av_dict_set(&options, "brand", FragmentedAac::kBrand, 0);
    av_dict_set(&format->metadata, "comment",
                FragmentedAac::detail::primingComment(codec->initial_padding).c_str(), 0);
  }
  int status = avformat_write_header(format.get(), &options);
  av_dict_free(&options);
  if (status < 0) throwCreate(path, "cannot write the header", status);
  if (crashSafe) {
    // A file cut off from here on still opens: its header is on disk.
    avio_flush(format->pb);
    if (!output->drain()) throwCreate(path, "cannot write the header", AVERROR(output->failure()));
    output->markFragment(0);
    sync.open(path);
    sync.sync();
  }
}

// Queues `frames` frames for the encoder and encodes every whole frame, one at a time.
void AacFileWriter::Impl::give(float* const* planes, int frames) {
  if (av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(const_cast<float**>(planes)), frames) != frames) {
    throw AudioError::writeError(path, "cannot queue samples for the encoder");
  }
  framesGiven += frames;
  while (av_audio_fifo_size(fifo.get()) >= frameSize) encodeFromFifo(frameSize);
}

// While audio is dropped, tries about once a second of it whether the disk takes the held part
// again; once it does, the dropped stretch is encoded as silence and true is returned.
bool AacFileWriter::Impl::resumeAfterDropping(int frames) {
  framesSinceRetry += frames;
  if (framesSinceRetry < fragmentFrames) return false;
  framesSinceRetry = 0;
  if (!output->drain()) return false;
  sync.sync();
  fillDroppedWithSilence();
  return true;
}

void AacFileWriter::Impl::fillDroppedWithSilence() {
  std::vector<std::vector<float>> zeros(static_cast<std::size_t>(codec->ch_layout.nb_channels),
                                        std::vector<float>(static_cast<std::size_t>(frameSize), 0.0f));
  std::vector<float*> planes;
  for (auto& plane : zeros) planes.push_back(plane.data());
  const std::int64_t silence = framesDropped;
  framesDropped = 0;
  framesLost += silence;
  for (std::int64_t done = 0; done < silence;) {
    const int n = static_cast<int>(std::min<std::int64_t>(frameSize, silence - done));
    give(planes.data(), n);
    done += n;
  }
}

void AacFileWriter::Impl::encodeFromFifo(int frames) {
  int status = av_frame_make_writable(frame.get());
  if (status < 0) throw AudioError::writeError(path, AudioError::ffmpegMessage(status));
  frame->nb_samples = frames;
  if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), frames) != frames) {
    throw AudioError::writeError(path, "cannot take samples from the FIFO");
  }
  frame->pts = nextPts;
  nextPts += frames;
  send(frame.get());
}

void AacFileWriter::Impl::send(AVFrame* input) {
  int status = avcodec_send_frame(codec.get(), input);
  if (status < 0) throw AudioError::writeError(path, "encoding: " + AudioError::ffmpegMessage(status));
  for (;;) {
    status = avcodec_receive_packet(codec.get(), packet.get());
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
    if (status < 0) throw AudioError::writeError(path, "encoding: " + AudioError::ffmpegMessage(status));
    av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    const std::int64_t duration = packet->duration;
    status = av_interleaved_write_frame(format.get(), packet.get());
    if (status < 0) throw AudioError::writeError(path, AudioError::ffmpegMessage(status));
    framesMuxed += duration;
    if (crashSafe) {
      framesSinceFragment += duration;
      if (framesSinceFragment >= fragmentFrames) cutFragment();
    }
  }
}

// Writes the gathered packets as one fragment and puts it on disk, or holds it while the disk
// refuses it.
void AacFileWriter::Impl::cutFragment() {
  framesSinceFragment = 0;
  int status = av_write_frame(format.get(), nullptr);
  if (status < 0) throw AudioError::writeError(path, AudioError::ffmpegMessage(status));
  avio_flush(format->pb);
  output->markFragment(timeline());
  if (output->drain()) sync.sync();
}

void AacFileWriter::Impl::finish() {
  open = false;
  if (crashSafe) return finishCrashSafe();
  // The last, shorter frame keeps its true length; the encoder records the padding.
  while (const int left = std::min(av_audio_fifo_size(fifo.get()), frameSize)) encodeFromFifo(left);
  send(nullptr);
  const int status = av_write_trailer(format.get());
  closedTimeline = framesGiven;
  if (status < 0) throw AudioError::writeError(path, AudioError::ffmpegMessage(status));
}

void AacFileWriter::Impl::finishCrashSafe() {
  // A stretch dropped at the end needs no silence: nothing follows it.
  framesLost += framesDropped;
  framesDropped = 0;
  while (const int left = std::min(av_audio_fifo_size(fifo.get()), frameSize)) encodeFromFifo(left);
  send(nullptr);
  const int status = av_write_trailer(format.get());
  if (status < 0) throw AudioError::writeError(path, AudioError::ffmpegMessage(status));
  avio_flush(format->pb);
  output->markFragment(timeline());
  if (!output->drain()) {
    // The file ends with its last whole fragment; what is held is lost.
    const int failure = output->failure();
    closedTimeline = output->writtenTimeline();
    framesLost += std::max<std::int64_t>(0, framesGiven - closedTimeline);
    if (::ftruncate(output->fd(), static_cast<off_t>(output->writtenFragmentsEnd())) != 0) {
      // A file cut short mid-fragment is read up to its last whole fragment all the same.
    }
    output->closeFile();
    sync.reset();
    throw AudioError::writeError(path, std::strerror(failure));
  }
  closedTimeline = framesGiven;
  sync.sync();
  sync.reset();
  if (const int failure = output->closeFile(); failure != 0) {
    throw AudioError::writeError(path, std::strerror(failure));
  }
  try {
    FragmentedAac::rewriteInOrdinaryForm(path, write);
  } catch (const AudioError& error) {
    if (error.code() == AudioError::writeFailed) throw;
    throw AudioError::writeError(path, error.description());
  }
}

AacFileWriter::AacFileWriter(const std::filesystem::path& path, const Settings& settings)
    : path_(path),
      processingFormat_(AudioFormat::float32(settings.sampleRate, settings.channelCount)),
      impl_(std::make_unique<Impl>()) {
  impl_->path = path.string();
  detail::quietFfmpegLog();
  try {
    impl_->open_(settings);
  } catch (...) {
    // A half-made file is no recording: take it away again.
    const bool created = impl_->createdFile;
    impl_->format.reset();
    if (created) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
    throw;
  }
}

AacFileWriter::~AacFileWriter() {
  try {
    close();
  } catch (...) {
    // A destructor cannot report; callers that care call close() themselves.
  }
}

bool AacFileWriter::isOpen() const { return impl_->open; }

int AacFileWriter::writeFailure() const {
  return impl_->output && impl_->output->holds() ? impl_->output->failure() : 0;
}

std::int64_t AacFileWriter::framesLost() const { return impl_->framesLost + impl_->framesDropped; }

std::int64_t AacFileWriter::framesInFile() const {
  return impl_->closedTimeline >= 0 ? impl_->closedTimeline : impl_->framesGiven + impl_->framesDropped;
}

void AacFileWriter::write(const PcmBuffer& buffer) {
  if (!(buffer.format() == processingFormat_)) {
    throw AudioError::mismatchedFormat(buffer.format().description() + " given, " +
                                       processingFormat_.description() + " expected");
  }
  if (!impl_->open) throw AudioError::writeError(impl_->path, "the file is closed");
  if (buffer.frameLength() == 0) return;
  const int frames = static_cast<int>(buffer.frameLength());
  auto planes = const_cast<float* const*>(buffer.floatChannelData());
  // The AAC encoder refuses NaN and infinities and is left broken by them: write silence instead.
  std::vector<std::vector<float>> finiteCopy;
  std::vector<float*> finitePlanes;
  const auto channels = processingFormat_.channelCount();
  const bool allFinite = std::all_of(planes, planes + channels, [&](const float* plane) {
    return std::all_of(plane, plane + frames, [](float v) { return std::isfinite(v); });
  });
  if (!allFinite) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      auto& copy = finiteCopy.emplace_back(planes[c], planes[c] + frames);
      for (auto& v : copy) v = std::isfinite(v) ? v : 0.0f;
      finitePlanes.push_back(copy.data());
    }
    planes = finitePlanes.data();
  }
  if (impl_->crashSafe) {
    const std::int64_t bound = static_cast<std::int64_t>(impl_->heldSeconds) * impl_->fragmentFrames;
    const bool drop = impl_->dropping() ? !impl_->resumeAfterDropping(frames)
                                        : impl_->output->heldTimeline() >= bound;
    if (drop) {
      impl_->framesDropped += frames;
      return;
    }
  }
  impl_->give(planes, frames);
}

void AacFileWriter::close() {
  if (!impl_->open) return;
  try {
    impl_->finish();
  } catch (...) {
    impl_->format.reset();
    throw;
  }
  impl_->format.reset();
}

}  // namespace platform
