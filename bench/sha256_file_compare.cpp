// Hashes one large file with sha256_file and with `openssl dgst -sha256` in the
// same run, checks that both agree, and prints our throughput relative to the
// command's. Exits 1 when the ratio is below the target.
//
//   sha256_file_compare [size-in-MiB=1024] [folder=system temp folder]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/digest.h"

// Writes a patterned temporary file, then times the in-process hash and a spawned openssl command
// over it in alternating rounds. The fastest time of each side enters the ratio, so one disturbed
// round does not decide the result. The command's digest comes back through a second temporary
// file that takes its standard output. Both files are removed before the figures are printed, and
// differing digests fail the run whatever the ratio.
extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr double TARGET_RATIO = 0.9;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The -r option prints the digest first and the file name after it, so reading one
// whitespace-delimited word yields the bare hex digest. The caller's timing therefore includes
// starting the process and reading its output back.
std::string openssl_digest(const fs::path& file, const fs::path& output) {
  std::vector<std::string> args{"openssl", "dgst", "-sha256", "-r", file.string()};
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must stay unchanged until the spawn call
  // has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run openssl\n");
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(output);
  std::string digest;
  in >> digest;
  return digest;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path file = folder / ("dl-sha256-compare-" + std::to_string(::getpid()) + ".bin");
  const fs::path output = file.string() + ".out";
  {
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Leaving this block closes the stream, which flushes the last buffered bytes before any
    // hashing starts.
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) {
      // Changes the first byte so that neighbouring 1 MiB blocks differ; the value repeats every
      // 256 blocks.
      chunk[0] = static_cast<char>(i);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  // Warm the page cache once so that both sides read from memory.
  dl::sha256_file(file);
  double ours = 1e9, theirs = 1e9;
  std::string our_digest, their_digest;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    our_digest = dl::sha256_file(file);
    ours = std::min(ours, seconds_since(start));
    start = std::chrono::steady_clock::now();
    their_digest = openssl_digest(file, output);
    theirs = std::min(theirs, seconds_since(start));
  }
  fs::remove(file);
  fs::remove(output);
  // One MiB is 1.048576 MB, so the default 1024 MiB counts as about 1073.7 MB.
  const double megabytes = static_cast<double>(mib) * 1.048576;
  // For example, 0.50 s for ours against 0.45 s for openssl gives 0.90.
  const double ratio = theirs / ours;  // throughput ratio = time ratio inverted
  std::printf("file: %zu MiB\n", mib);
  std::printf("sha256_file:          %.3f s  %.0f MB/s\n", ours, megabytes / ours);
  std::printf("openssl dgst -sha256: %.3f s  %.0f MB/s\n", theirs, megabytes / theirs);
  std::printf("throughput ratio (ours / openssl): %.3f  (target >= %.2f)\n", ratio, TARGET_RATIO);
  if (our_digest != their_digest) {
    std::printf("DIGESTS DIFFER: %s vs %s\n", our_digest.c_str(), their_digest.c_str());
    return 1;
  }
  return ratio >= TARGET_RATIO ? 0 : 1;
}
