/*
 * Runs a PulseAudio record stream on its own threaded main loop and hands captured audio to a
 * callback as float planes. The constructor builds Impl and calls open, which checks the format,
 * allocates the delivery buffer, starts the loop thread and, under the loop lock, connects a
 * context and then a record stream, both bounded by one deadline timer. Library callbacks reach
 * Impl through static trampolines: state changes wake any waiter and, once open has succeeded,
 * report the first break through onEnded. Readable data is joined into whole frames and delivered
 * in chunks of at most 4096 frames. close, run by ~Impl, detaches callbacks before tearing down
 * stream, context and loop.
 */
#include "platform/audio/PulseCaptureStream.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include "platform/audio/AudioError.h"
#include "platform/audio/PcmBuffer.h"

namespace platform {

namespace {

// Names the failing party in every openFailed error this file throws.
constexpr std::string_view kWhat = "sound server";
// Capacity of the delivery buffer, so the most frames one deliver call receives.
constexpr std::uint32_t kBufferFrames = 4096;

}  // namespace

// Everything but the constructor and destructor runs on the main loop's thread, or under its lock.
struct PulseCaptureStream::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_sample_spec spec{};
  AudioInput::Deliver deliver;
  std::function<void()> onEnded;
  std::unique_ptr<PcmBuffer> buffer;
  std::vector<char> carry;  // bytes of an incomplete frame
  bool running = false;     // open finished; an end from now on is reported
  // Set when the end is reported, so onEnded runs at most once.
  bool ended = false;
  // Set by the deadline timer; waitUntil stops waiting once it is true.
  bool timedOut = false;

  // Also runs when open throws from the constructor, so a partly opened stream is torn down.
  ~Impl() { close(); }

  std::string serverMessage() const {
    // Before a context exists there is no library error to ask for.
    return context ? pa_strerror(pa_context_errno(context)) : "no connection";
  }

  static void contextChanged(pa_context*, void* self) { static_cast<Impl*>(self)->stateChanged(); }
  static void streamChanged(pa_stream*, void* self) { static_cast<Impl*>(self)->stateChanged(); }
  static void readable(pa_stream*, std::size_t, void* self) { static_cast<Impl*>(self)->read(); }
  // Fires on the loop thread when the patience runs out; the signal wakes the waitUntil in connect
  // or record so it sees timedOut.
  static void expired(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* impl = static_cast<Impl*>(self);
    impl->timedOut = true;
    pa_threaded_mainloop_signal(impl->loop, 0);
  }

  bool contextBroken() const { return context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }
  bool streamBroken() const { return stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); }

  void stateChanged() {
    // Every state change wakes waitUntil so it re-checks its condition.
    pa_threaded_mainloop_signal(loop, 0);
    // While open is still running, a break is reported by open's exception instead; afterwards the
    // first break calls onEnded.
    if (running && !ended && (contextBroken() || streamBroken())) {
      ended = true;
      if (onEnded) onEnded();
    }
  }

  // Drains every fragment the server has queued. Bytes go into carry so a frame split across
  // fragments is joined; whole frames are delivered and the incomplete rest waits for the next
  // fragment. Example: stereo float32 frames are 8 bytes, so 20 carried bytes give 2 frames with 4
  // bytes left over.
  void read() {
    const std::size_t frameBytes = pa_frame_size(&spec);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // An empty queue or a failed peek ends the drain without a drop, as nothing was peeked.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data for that stretch) is skipped: what the server lost is not ours to invent.
      if (data) {
        const auto* bytesRead = static_cast<const char*>(data);
        carry.insert(carry.end(), bytesRead, bytesRead + bytes);
        std::size_t used = 0;
        while (carry.size() - used >= frameBytes) {
          const auto frames = std::uint32_t(
              std::min<std::size_t>((carry.size() - used) / frameBytes, buffer->frameCapacity()));
          deinterleave(carry.data() + used, frames, InterleavedSamples::float32, *buffer);
          used += std::size_t(frames) * frameBytes;
          // The same buffer is refilled for the next chunk, so its contents hold only for this
          // call.
          deliver(*buffer);
        }
        carry.erase(carry.begin(), carry.begin() + std::ptrdiff_t(used));
      }
      // Releases the peeked fragment, hole or data, so the next peek moves on.
      pa_stream_drop(stream);
    }
  }

  // Under the lock: waits until `done` holds, a connection breaks, or the patience runs out.
  template <typename Done>
  void waitUntil(Done done) {
    while (!done() && !timedOut && !contextBroken() && !streamBroken()) pa_threaded_mainloop_wait(loop);
  }

  void open(const std::string& source, const AudioFormat& format, std::chrono::milliseconds patience) {
    const double rate = format.sampleRate();
    // The rate must be a whole number within the server's range and the channel count
    // 1..PA_CHANNELS_MAX; 44100.5 fails the whole-number test.
    if (!(rate >= 1 && rate <= PA_RATE_MAX) || rate != double(std::uint32_t(rate)) ||
        format.channelCount() == 0 || format.channelCount() > PA_CHANNELS_MAX) {
      throw AudioError::openFailed(std::string(kWhat), "the server cannot record in this format");
    }
    // The server is always asked for native-endian 32-bit float, matching the float32 deinterleave
    // in read.
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = std::uint32_t(rate);
    spec.channels = std::uint8_t(format.channelCount());
    if (!pa_sample_spec_valid(&spec)) {
      throw AudioError::openFailed(std::string(kWhat), "the server cannot record in this format");
    }
    // Float32 non-interleaved, so deinterleave finds float planes to fill.
    buffer = PcmBuffer::make(*AudioFormat::make(CommonFormat::pcmFormatFloat32, format.sampleRate(),
                                                format.channelCount(), false),
                             kBufferFrames);
    loop = pa_threaded_mainloop_new();
    if (!buffer || !loop) throw AudioError::openFailed(std::string(kWhat), "out of memory");
    if (pa_threaded_mainloop_start(loop) < 0) {
      throw AudioError::openFailed(std::string(kWhat), "the client thread did not start");
    }
    // connect and its waits run under the lock; callbacks on the loop thread get in only while
    // pa_threaded_mainloop_wait releases it.
    pa_threaded_mainloop_lock(loop);
    std::string failure = connect(source, patience);
    // Set under the lock, so stateChanged never reports an end for a stream that open goes on to
    // reject.
    running = failure.empty();
    pa_threaded_mainloop_unlock(loop);
    if (!failure.empty()) throw AudioError::openFailed(std::string(kWhat), failure);
  }

  // Under the lock: the reason it failed, or nothing.
  std::string connect(const std::string& source, std::chrono::milliseconds patience) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    context = pa_context_new(api, "VeltoVoice");
    if (!context) return "out of memory";
    pa_context_set_state_callback(context, contextChanged, this);
    // No server is started for us: one that is down is the user's to start, and is waited for.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return serverMessage();
    // One deadline covers the context handshake and the stream setup, the retry on the default
    // source included.
    pa_time_event* deadline = pa_context_rttime_new(
        context, pa_rtclock_now() + pa_usec_t(patience.count()) * PA_USEC_PER_MSEC, expired, this);
    auto failure = [&]() -> std::string {
      waitUntil([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
      if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        return timedOut ? "the server did not answer in time" : serverMessage();
      }
      std::string refused = record(source.empty() ? nullptr : source.c_str());
      // A device the server no longer has gives way to the server's default.
      if (!refused.empty() && !source.empty() && !timedOut && !contextBroken() &&
          pa_context_errno(context) == PA_ERR_NOENTITY) {
        refused = record(nullptr);
      }
      return refused;
    }();
    // Freed on every path once waiting is over, so the timer cannot fire into a later wait.
    if (deadline) api->time_free(deadline);
    return failure;
  }

  // Under the lock, on a ready connection: opens a record stream on `device` (the server's default
  // when null). The reason it failed, or nothing.
  std::string record(const char* device) {
    // On a retry the earlier stream's callbacks are cleared before it is released, so none of them
    // reaches this Impl.
    if (stream) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_unref(stream);
    }
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream = pa_stream_new(context, "録音", &spec, &map);
    if (!stream) return serverMessage();
    pa_stream_set_state_callback(stream, streamChanged, this);
    pa_stream_set_read_callback(stream, readable, this);
    pa_buffer_attr attributes;
    // (uint32_t)-1 leaves a field to the server. Only fragsize is set, to 20 ms of audio: 960
    // frames, or 7680 bytes at 48000 Hz stereo float, asking for reads about that often.
    attributes.maxlength = std::uint32_t(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = std::uint32_t(-1);
    attributes.fragsize = std::uint32_t(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    if (pa_stream_connect_record(stream, device, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
      return serverMessage();
    }
    // Ready, broken or timed out ends the wait; the checks below tell the three apart.
    waitUntil([&] { return pa_stream_get_state(stream) == PA_STREAM_READY; });
    if (pa_stream_get_state(stream) == PA_STREAM_READY) return {};
    return timedOut ? "the server did not answer in time" : serverMessage();
  }

  void close() {
    // Nothing to close when open failed before the loop was made, or when close already ran.
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    running = false;
    // Callbacks are cleared under the lock before disconnecting, so none runs into this Impl
    // during teardown.
    if (stream) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    // Unlocked before stop, which joins the loop thread.
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }
};

PulseCaptureStream::PulseCaptureStream(const std::string& source, const AudioFormat& format,
                                       AudioInput::Deliver deliver, std::function<void()> onEnded,
                                       std::chrono::milliseconds patience)
    : impl_(std::make_unique<Impl>()) {
  impl_->deliver = std::move(deliver);
  impl_->onEnded = std::move(onEnded);
  impl_->open(source, format, patience);  // a throw closes what opened, through ~Impl
}

PulseCaptureStream::~PulseCaptureStream() = default;

}  // namespace platform
