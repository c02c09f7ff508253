#include "platform/audio/DeviceAudioInput.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QThread>

#include "platform/audio/AudioError.h"
#include "platform/audio/PulseCaptureStream.h"

namespace platform {

namespace {

QAudioFormat requestedFormat(const QAudioDevice& device) {
  auto format = device.preferredFormat();
  format.setSampleFormat(QAudioFormat::Float);
  if (!device.isFormatSupported(format)) format.setSampleFormat(QAudioFormat::Int16);
  return format;
}

// Qt's PulseAudio streams share one server connection, made on the thread that first opens a
// stream; when the server restarts, Qt connects again by a timer on that thread three seconds
// later. So every capture runs on one thread that lives as long as the application: a thread
// ended at a stop would take that timer with it, and no stream would open again.
QThread* captureThread() {
  static QThread* thread = nullptr;
  if (!thread) {
    thread = new QThread;
    thread->setObjectName(QStringLiteral("audio capture"));
    thread->start();
    qAddPostRoutine([] {
      thread->quit();
      thread->wait();
      delete thread;
      thread = nullptr;
    });
  }
  return thread;
}

}  // namespace

struct DeviceAudioInput::Impl {
  // Lives on the capture thread while the input runs.
  std::unique_ptr<QObject> worker;
  QAudioSource* source = nullptr;
  QByteArray carry;  // bytes of an incomplete frame
  std::function<void()> onInterrupted;
  QByteArray deviceId;               // of the device opened last
  std::atomic<bool> interrupted{false};  // since the last start
  // The stream on our own server connection, when the server answered it.
  std::unique_ptr<PulseCaptureStream> serverStream;

  void reportInterruption() {
    if (interrupted.exchange(true)) return;
    if (onInterrupted) onInterrupted();
  }

  // Runs `work` on the capture thread and waits for it.
  void runOnCaptureThread(const std::function<void()>& work) {
    if (const QThread* thread = worker->thread(); thread && thread->isRunning()) {
      QMetaObject::invokeMethod(worker.get(), work, Qt::BlockingQueuedConnection);
    } else {
      work();  // the application is gone and took the thread with it
    }
  }

  // On the capture thread: opens the device and reads it whenever data is ready.
  bool open(const QAudioDevice& device, const QAudioFormat& qtFormat, const AudioFormat& format,
            const Deliver& deliver) {
    source = new QAudioSource(device, qtFormat, worker.get());
    QIODevice* io = source->start();
    if (!io || source->error() != QAudio::NoError) return false;
    // The stream dies on its own when the sound server goes away; it is reported once.
    QObject::connect(source, &QAudioSource::stateChanged, source, [this](QAudio::State state) {
      if (!source || (state != QAudio::StoppedState && source->error() == QAudio::NoError)) return;
      reportInterruption();
    });
    auto buffer = std::shared_ptr<PcmBuffer>(PcmBuffer::make(format, 16384));
    QObject::connect(io, &QIODevice::readyRead, source, [this, io, buffer, deliver, qtFormat] {
      carry.append(io->readAll());
      const auto bytesPerFrame = qtFormat.bytesPerFrame();
      if (bytesPerFrame <= 0 || !buffer) return;
      while (carry.size() >= bytesPerFrame) {
        const auto frames = std::uint32_t(
            std::min<qsizetype>(carry.size() / bytesPerFrame, buffer->frameCapacity()));
        deinterleave(carry.constData(), frames,
                     qtFormat.sampleFormat() == QAudioFormat::Float ? InterleavedSamples::float32
                                                                     : InterleavedSamples::int16,
                     *buffer);
        carry.remove(0, qsizetype(frames) * bytesPerFrame);
        deliver(*buffer);
      }
    });
    return true;
  }

  // On the capture thread: closes the device and hands the worker back to `home`.
  void close(QThread* home) {
    if (source) {
      QAudioSource* closing = source;
      source = nullptr;  // its own stop is no interruption
      closing->stop();
      delete closing;
    }
    carry.clear();
    worker->moveToThread(home);
  }
};

DeviceAudioInput::DeviceAudioInput() : impl_(std::make_unique<Impl>()) {}

DeviceAudioInput::~DeviceAudioInput() { stop(); }

bool DeviceAudioInput::deviceExists() { return !QMediaDevices::defaultAudioInput().isNull(); }

// The default device, or after an interruption the device opened last while it is listed.
QAudioDevice DeviceAudioInput::device() const {
  if (impl_->interrupted && !impl_->deviceId.isEmpty()) {
    for (const QAudioDevice& listed : QMediaDevices::audioInputs()) {
      if (listed.id() == impl_->deviceId) return listed;
    }
  }
  return QMediaDevices::defaultAudioInput();
}

std::optional<AudioFormat> DeviceAudioInput::format() {
  const auto device = this->device();
  if (device.isNull()) return std::nullopt;
  const auto preferred = device.preferredFormat();
  return AudioFormat::make(CommonFormat::pcmFormatFloat32, preferred.sampleRate(),
                           std::uint32_t(std::max(0, preferred.channelCount())), false);
}

void DeviceAudioInput::setOnInterrupted(std::function<void()> onInterrupted) {
  impl_->onInterrupted = std::move(onInterrupted);
}

bool DeviceAudioInput::deviceListed() const {
  if (impl_->deviceId.isEmpty()) return false;
  const auto devices = QMediaDevices::audioInputs();
  return std::any_of(devices.begin(), devices.end(),
                     [&](const QAudioDevice& device) { return device.id() == impl_->deviceId; });
}

void DeviceAudioInput::start(Deliver deliver) {
  stop();
  const auto device = this->device();
  const auto ours = format();
  impl_->interrupted = false;
  if (device.isNull() || !ours) throw AudioError::openFailed("default input", "no capture device");
  // Qt's own PulseAudio source can leave its thread waiting for good when the server dies under it,
  // and Qt connects to a restarted server only once; so a server that answers is recorded from
  // through a connection of our own, and Qt's source serves where none does.
  std::string serverFailure;
  try {
    impl_->serverStream = std::make_unique<PulseCaptureStream>(
        device.id().toStdString(), *ours, deliver, [impl = impl_.get()] { impl->reportInterruption(); });
    impl_->deviceId = device.id();
    return;
  } catch (const AudioError& error) {
    serverFailure = error.description();
  }
  const auto qtFormat = requestedFormat(device);
  impl_->worker = std::make_unique<QObject>();
  impl_->worker->moveToThread(captureThread());
  bool opened = false;
  impl_->runOnCaptureThread([&] { opened = impl_->open(device, qtFormat, *ours, deliver); });
  if (!opened) {
    stop();
    throw AudioError::openFailed(device.description().toStdString(),
                                 "the device did not start (" + serverFailure + ")");
  }
  impl_->deviceId = device.id();
}

void DeviceAudioInput::stop() {
  impl_->serverStream.reset();
  if (!impl_->worker) return;
  QThread* home = QThread::currentThread();
  impl_->runOnCaptureThread([&] { impl_->close(home); });
  impl_->worker.reset();
}

}  // namespace platform
