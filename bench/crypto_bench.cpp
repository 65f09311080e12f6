// Record sealing/opening of a full 8 MiB chunk frame and the chunk digest,
// measured as the transfer engine runs them (no extra copies); and what a
// connection's start costs: the key agreement and the device proof.
#include <benchmark/benchmark.h>

#include "core/checksum.h"
#include "core/device_key.h"
#include "core/wire_frame.h"
#include "net/device_proof.h"
#include "net/record_reader.h"
#include "net/secure_pipe.h"

namespace tessora {
namespace {

constexpr size_t kChunk = 8 * 1024 * 1024;

Bytes chunkData() {
  Bytes d(kChunk);
  for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 131 + 7);
  return d;
}

struct Sessions {
  SecureSession writer, reader;
  Sessions() {
    writer.writeKey.fill(0x5A);
    reader.readKey.fill(0x5A);
  }
};

Bytes sealChunk(const Bytes& data, const Digest& digest, SecureSession& s) {
  uint8_t frameHead[WireFrame::headerSize];
  uint8_t chunkHead[ChunkPacket::headerSize];
  WireFrame::writeHeader(FrameKind::chunk, uint32_t(ChunkPacket::headerSize + data.size()), frameHead);
  ChunkPacket::writeHeader(0, 0, digest, chunkHead);
  return SecurePipe::sealParts({ByteView(frameHead), ByteView(chunkHead), data}, s);
}

void BM_Seal8MiB(benchmark::State& state) {
  auto data = chunkData();
  auto digest = Checksum::sha256(data);
  Sessions s;
  for (auto _ : state) benchmark::DoNotOptimize(sealChunk(data, digest, s.writer));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

void BM_Open8MiB(benchmark::State& state) {
  auto data = chunkData();
  auto digest = Checksum::sha256(data);
  Sessions s;
  // Pre-seal enough records for the reader's counter to follow.
  std::vector<Bytes> records;
  for (int i = 0; i < 64; ++i) records.push_back(sealChunk(data, digest, s.writer));
  size_t next = 0;
  for (auto _ : state) {
    if (next == records.size()) {
      state.PauseTiming();
      s.reader.readCounter = 1;
      next = 0;
      state.ResumeTiming();
    }
    auto& r = records[next++];
    // As the connection reads it: header ciphertext apart, the rest in its own buffer.
    state.PauseTiming();
    Bytes rest(r.begin() + 4 + WireFrame::headerSize, r.end());
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        RecordReader::frameFromParts(ByteView(r).subspan(4, WireFrame::headerSize), std::move(rest), s.reader));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

void BM_Sha256_8MiB(benchmark::State& state) {
  auto data = chunkData();
  for (auto _ : state) benchmark::DoNotOptimize(Checksum::sha256(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

// Both sides' share of a handshake: a fresh key, the peer's hello checked,
// the session keys derived.
void BM_KeyAgreement(benchmark::State& state) {
  HandshakeKey peer;
  for (auto _ : state) {
    HandshakeKey mine;
    benchmark::DoNotOptimize(mine.finish(peer.hello(), true));
  }
}

// One side signs its hello, the other verifies it: once per control connection.
void BM_DeviceProof(benchmark::State& state) {
  auto key = DeviceKey::generate();
  HandshakeKey a, b;
  auto session = a.finish(b.hello(), true);
  for (auto _ : state) {
    Hello h{"id", "name", 1, 2, "Linux", "1.0.0", std::nullopt};
    DeviceProof::sign(h, key, session, false);
    benchmark::DoNotOptimize(DeviceProof::check(h, session, false));
  }
}

BENCHMARK(BM_KeyAgreement)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_DeviceProof)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Seal8MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Open8MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Sha256_8MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace tessora

BENCHMARK_MAIN();
