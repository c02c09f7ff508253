// Hashing a downloaded file, as the model cache checks content ids:
//
//   BM_HashFile256MiB            ModelCache::hashFile (SHA-256, read in 1 MiB chunks) of a 256 MiB
//                                file, with "MiB_per_s"
//   BM_OpenSSLSha256File256MiB   OpenSSL's SHA-256 fed from the same file read the same way (read()
//                                into one 1 MiB buffer), the throughput hashFile is compared with
//                                (target: at least 0.9× of it). Mapping the file instead would
//                                charge the baseline page faults hashFile never takes.
//   BM_HashFilePeakMemory/N      hashFile of an N MiB file (16 and 256) with "peak_rss_growth_MiB",
//                                the peak resident-set growth over the call: its one 1 MiB chunk,
//                                whatever the file's size.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/PeakMemory.h"
#include "platform/crypto/HashFunction.h"
#include "speech/Shared/Download/ModelCache.h"
#include "tests/support/TemporaryFolder.h"

namespace {

constexpr std::size_t kFileBytes = 256u << 20;

// A file of `mebibytes` MiB of seeded random bytes, one per size for every case of the run, in the
// page cache after its first read.
std::filesystem::path writtenFile(std::size_t mebibytes) {
  static const testsupport::TemporaryFolder folder;
  const auto file = folder.path() / ("weight-" + std::to_string(mebibytes) + ".bin");
  if (std::filesystem::exists(file)) return file;
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 random(256);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::size_t written = 0; written < (mebibytes << 20); written += block.size() * sizeof(std::uint64_t)) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return file;
}

const std::filesystem::path& hashedFile() {
  static const std::filesystem::path path = writtenFile(kFileBytes >> 20);
  return path;
}

void reportThroughput(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["MiB_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 256.0, benchmark::Counter::kIsRate);
}

void BM_HashFile256MiB(benchmark::State& state) {
  const auto& file = hashedFile();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tesselaudio::ModelCache::hashFile(file, platform::HashFunction::sha256()));
  }
  reportThroughput(state);
}
BENCHMARK(BM_HashFile256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpenSSLSha256File256MiB(benchmark::State& state) {
  const auto& file = hashedFile();
  std::vector<char> chunk(1u << 20);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("cannot open the file or start the digest");
      break;
    }
    ssize_t n = 0;
    while ((n = ::read(fd, chunk.data(), chunk.size())) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      EVP_DigestUpdate(context, chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (n < 0) {
      state.SkipWithError("cannot read the file");
      break;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest.data(), &size);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  reportThroughput(state);
}
BENCHMARK(BM_OpenSSLSha256File256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HashFilePeakMemory(benchmark::State& state) {
  const auto file = writtenFile(static_cast<std::size_t>(state.range(0)));
  // The least of the calls: the process's other threads fault pages in meanwhile, and the same call
  // reads the same.
  double growth = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    growth = std::min(growth, benchmemory::peakGrowthMiB([&] {
      benchmark::DoNotOptimize(tesselaudio::ModelCache::hashFile(file, platform::HashFunction::sha256()));
    }));
  }
  state.counters["peak_rss_growth_MiB"] = growth;
}
BENCHMARK(BM_HashFilePeakMemory)->Arg(16)->Arg(256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
