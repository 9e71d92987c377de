// Decoding a 200 MiB multipart upload of ten 20 MiB files on tmpfs
// (/dev/shm, else the temporary folder), beside cp of the same body file in
// the same run. BM_ExtractFiles's argument is the decoder's ReadBlockSize.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "websockets/server/qirHTTP_Multipart.h"

namespace {

namespace fs = std::filesystem;

// Writes one multipart body of random files into a folder of its own, then times copying it whole
// with cp against splitting it with the decoder. The folder is set up on first use and removed
// when the program ends. Both runs rate themselves by the size of the body and delete their output
// with the clock paused, so each pass writes new files. They measure wall time, because cp works
// in a child process whose CPU time would not be counted.
const std::string kBoundary = "----qirBenchB0undary7MA4YWxkTrZu0gW";
constexpr size_t kFiles = 10;
constexpr size_t kFileSize = 20u << 20;

struct Work {
  fs::path dir, body, out, copy;
  uint64_t size = 0;
  Work() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // The process id keeps runs going on at the same time apart.
    dir = base / ("qir_upload_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir / "out");
    body = dir / "body.bin";
    out = dir / "out";
    copy = dir / "copy.bin";
    int fd = ::open(body.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The fixed seed repeats the same body in each run, and random content makes a chance match
    // with the boundary extremely unlikely.
    std::mt19937_64 rng(1);
    std::string content(kFileSize, '\0');
    for (size_t f = 0; f < kFiles; ++f) {
      // Fills the buffer in steps of 8 bytes; 20 MiB is a multiple of 8, so no tail is left over.
      for (size_t i = 0; i + 8 <= content.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&content[i], &v, 8);
      }
      std::string head = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(f) +
                         "\"; filename=\"file" + std::to_string(f) +
                         ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
      Write(fd, head);
      Write(fd, content);
      // This line break belongs to the delimiter that follows, not to the file's content.
      Write(fd, "\r\n");
    }
    // Two more dashes after the boundary mark the end of the body.
    Write(fd, "--" + kBoundary + "--\r\n");
    ::close(fd);
    size = fs::file_size(body);
  }
  ~Work() {
    std::error_code ec;
    // The overload with an error code reports failures without throwing, as suits a destructor.
    fs::remove_all(dir, ec);
  }
  static void Write(int fd, const std::string& s) {
    // A partial write is treated like an error. The signed cast lets a result of -1 compare
    // correctly.
    if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("write");
  }
};

Work& TheWork() {
  static Work w;
  return w;
}

// The body file as a read-only stream.
class FdStream : public plat::Stream {
 public:
  explicit FdStream(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)), size_(fs::file_size(p)) {}
  ~FdStream() override { ::close(fd_); }
  size_t read(void* buf, size_t n) override {
    // pread takes the position as an argument, so seek only has to store a number. At the end of
    // the file it returns 0 and the position stays.
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
    if (r < 0) throw std::runtime_error("read");
    pos_ += static_cast<uint64_t>(r);
    return static_cast<size_t>(r);
  }
  void write(const void*, size_t) override { throw std::runtime_error("read-only"); }
  uint64_t size() const override { return size_; }
  uint64_t position() const override { return pos_; }
  void seek(uint64_t pos) override { pos_ = pos; }

 private:
  int fd_;
  uint64_t size_, pos_ = 0;
};

void BM_Cp(benchmark::State& state) {
  Work& w = TheWork();
  const std::string cmd = "cp " + w.body.string() + " " + w.copy.string();
  for (auto _ : state) {
    // The time includes starting a shell and cp itself, which is small beside copying 200 MiB.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    fs::remove(w.copy);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.size));
}

void BM_ExtractFiles(benchmark::State& state) {
  Work& w = TheWork();
  qir::TqirHTTPMultipartFormDataDecoder d;
  d.SetReadBlockSize(static_cast<int32_t>(state.range(0)));
  size_t files = 0;
  d.OnAfterSaveFile = [&](void*, const std::string&, const std::string&) { ++files; };
  for (auto _ : state) {
    FdStream s(w.body);
    d.ExtractFiles(s, kBoundary, w.out.string());
    state.PauseTiming();
    for (const auto& e : fs::directory_iterator(w.out)) fs::remove(e.path());
    state.ResumeTiming();
  }
  // files adds up over all passes, so ten are expected for each one.
  if (files != kFiles * state.iterations()) state.SkipWithError("wrong number of files");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.size));
}

BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Compares read blocks of 100000 bytes and 1 MiB, each measured for at least two seconds.
BENCHMARK(BM_ExtractFiles)->Arg(100000)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
