// Heavy I/O side by side with the standard tools doing the same job:
// archive extraction vs GNU tar, verified download from loopback vs
// `curl | sha256sum`, tree copy vs `cp -a`, and the memory of a run whose
// child prints a gigabyte. Each pair runs in the same process and session, on
// the same fixture (~50 MB of incompressible data in 200 files).
//
//   quorvel_io_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/archive.h"
#include "core/http.h"
#include "core/proc.h"
#include "core/provisioning.h"

namespace fs = std::filesystem;

namespace {

// Built once per process through fixture(): 200 files of 256 KiB each (50 MiB) spread over ten
// directories d0 to d9 by f % 10, a gzip tar of that tree, and a loopback HTTP server that serves
// the tar as /blob.
struct Fixture {
  fs::path root;
  fs::path tree, archive, blob;
  int port = 0;
  httplib::Server server;
  std::thread server_thread;

  Fixture() {
    // The process id in the name keeps two concurrent runs from sharing or removing each other's
    // directory.
    root = fs::temp_directory_path() / ("quorvel-io-bench-" + std::to_string(::getpid()));
    tree = root / "tree";
    fs::create_directories(tree);
    // A fixed seed gives the same bytes on every run; each file refills the whole chunk with fresh
    // draws, keeping only the low byte of each 64-bit value, so gzip finds little to shrink.
    std::mt19937_64 rng(42);
    std::string chunk(256 * 1024, '\0');
    for (int f = 0; f < 200; ++f) {
      const fs::path dir = tree / ("d" + std::to_string(f % 10));
      fs::create_directories(dir);
      std::ofstream out(dir / ("f" + std::to_string(f) + ".bin"), std::ios::binary);
      for (auto& c : chunk) c = static_cast<char>(rng());
      out << chunk;
    }
    archive = root / "tree.tar.gz";
    // Throws if tar fails, so the fixture never exists without its archive.
    run("tar -C " + root.string() + " -czf " + archive.string() + " tree");
    // The download benchmarks fetch the archive itself, so the served body and the extraction
    // input are one file.
    blob = archive;
    // The handler rereads the whole file into memory on every request, so each download also pays
    // one server-side read of the archive.
    server.Get("/blob", [this](const httplib::Request&, httplib::Response& res) {
      std::ifstream in(blob, std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      res.set_content(body, "application/octet-stream");
    });
    // Binding to any free port happens before the listener thread starts, so port is already valid
    // when url() is first called.
    port = server.bind_to_any_port("127.0.0.1");
    server_thread = std::thread([this] { server.listen_after_bind(); });
  }
  // The server is stopped and its thread joined before the files go, so no request can still be
  // reading blob while root is removed.
  ~Fixture() {
    server.stop();
    server_thread.join();
    fs::remove_all(root);
  }
  // std::system goes through the shell, so pipes and redirections in a command work; any non-zero
  // status throws.
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/blob"; }
};

// A function-local static: the fixture is built by the first benchmark that touches it and torn
// down at process exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Removes and recreates a named directory under root, so each extraction starts from an empty
// destination.
fs::path fresh(const std::string& name) {
  const fs::path p = fixture().root / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Throughput is counted in bytes of the given file, e.g. 10 iterations over a 50 MB archive report
// 500 MB, so both tools of a pair are measured on the same scale.
void bytes_processed(benchmark::State& state, const fs::path& file) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}

void BM_ExtractOurs(benchmark::State& state) {
  for (auto _ : state) {
    // Clearing the previous output is kept out of the timed part.
    state.PauseTiming();
    const fs::path dest = fresh("out-ours");
    state.ResumeTiming();
    core::archive::extract(fixture().archive, dest);
  }
  bytes_processed(state, fixture().archive);
}
BENCHMARK(BM_ExtractOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractGnuTar(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dest = fresh("out-tar");
    state.ResumeTiming();
    Fixture::run("tar -C " + dest.string() + " -xzf " + fixture().archive.string());
  }
  bytes_processed(state, fixture().archive);
}
BENCHMARK(BM_ExtractGnuTar)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadVerifiedOurs(benchmark::State& state) {
  // The digest is taken once, outside the loop, so each iteration times only the fetch, the write
  // and the check against it.
  const std::string digest = core::http::sha256_file(fixture().blob);
  core::http::DownloadOptions options;
  options.expected_sha256 = digest;
  for (auto _ : state) core::http::download(fixture().url(), fixture().root / "dl-ours", options);
  bytes_processed(state, fixture().blob);
}
BENCHMARK(BM_DownloadVerifiedOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

// tee saves the body while sha256sum hashes the same stream, the shell pair of a saved and checked
// download; the printed digest is thrown away.
void BM_DownloadCurlSha256sum(benchmark::State& state) {
  for (auto _ : state)
    Fixture::run("curl -sf " + fixture().url() + " | tee " + (fixture().root / "dl-curl").string() +
                 " | sha256sum >/dev/null");
  bytes_processed(state, fixture().blob);
}
BENCHMARK(BM_DownloadCurlSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyTreeOurs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Removed untimed, so each copy starts with no destination in place.
    fs::remove_all(fixture().root / "copy-ours");
    state.ResumeTiming();
    core::provisioning::copy_tree(fixture().tree, fixture().root / "copy-ours", {.follow_links = false});
  }
}
BENCHMARK(BM_CopyTreeOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyTreeCpA(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // With no destination present, cp -a creates copy-cp as the copy of tree instead of putting
    // tree inside an existing directory.
    fs::remove_all(fixture().root / "copy-cp");
    state.ResumeTiming();
    Fixture::run("cp -a " + fixture().tree.string() + " " + (fixture().root / "copy-cp").string());
  }
}
BENCHMARK(BM_CopyTreeCpA)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory of this process while a child prints 1 GiB: the
// captured output is a bounded tail, so the peak must not move by anything
// near the child's output.
void BM_RunChildPrintingAGigabyte(benchmark::State& state) {
  // ru_maxrss is a high-water mark for the whole process, so growth is after minus before; on
  // Linux it is in kilobytes, hence the division by 1024 below.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    // head copies 1073741824 bytes, that is 1 GiB, from /dev/zero and tr turns each NUL into x.
    const auto doc = core::proc::run({"/bin/sh", "-c", "head -c 1073741824 /dev/zero | tr '\\0' x"});
    benchmark::DoNotOptimize(doc);
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  state.counters["peak_rss_growth_MB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
  state.counters["peak_rss_MB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
}
// One iteration only: the peak never falls, so further runs could not show anything more.
BENCHMARK(BM_RunChildPrintingAGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
