// Steam's files as discovery reads them: the input as libraryfolders.vdf and
// as the app manifest of the library that holds the game folder. A first
// byte of 1 to 5 also chooses what stands under the two names, as another
// program or user may leave it: a FIFO (an open that would wait for a
// writer), a link to /dev/zero, a folder, a huge sparse file, or the text
// padded to just over the size bound; any other first byte leaves the text
// itself. (A file just under the bound is read whole, which takes the
// sanitized build half a second: the platform tests hold that edge.) Whatever is not a regular file
// within the bound must give nothing, at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "desktop_app/discovery.h"
#include "failure/failure.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using dl::desktop::STEAM_FILE_LIMIT;

enum class Stand { text, fifo, dev_zero, folder, sparse, padded_over, count };

// Puts what `stand` says under `path`, whatever was there before. Returns
// whether discovery may read anything from it.
bool place(const fs::path& path, Stand stand, const std::string& text, unsigned extra) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
  switch (stand) {
    case Stand::text: dl::fuzz::write_bytes(path, text); return true;
    case Stand::fifo: ::mkfifo(path.c_str(), 0600); return false;
    case Stand::dev_zero: fs::create_symlink("/dev/zero", path, ignored); return false;
    case Stand::folder: fs::create_directories(path, ignored); return false;
    case Stand::sparse: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        // From just over the bound to 4 GiB, as the input says.
        (void)!::ftruncate(fd,
                           static_cast<off_t>(STEAM_FILE_LIMIT + 1 + (std::uint64_t{extra} << 24)));
        ::close(fd);
      }
      return false;
    }
    case Stand::padded_over: {
      std::string padded = text;
      padded.resize(static_cast<std::size_t>(STEAM_FILE_LIMIT + 1 + extra % 64), '\n');
      dl::fuzz::write_bytes(path, padded);
      return false;
    }
    case Stand::count: break;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A first byte below Stand::count chooses; any other (a seed of plain text) is text.
  const auto stand = size > 0 && data[0] < static_cast<std::uint8_t>(Stand::count)
                         ? static_cast<Stand>(data[0])
                         : Stand::text;
  const unsigned extra = size > 1 ? data[1] : 0;
  const std::string text = dl::fuzz::text_of(data, size);
  static const auto library = [] {
    const auto folder = dl::fuzz::scratch_dir() / "library";
    // The prefix exists, so that a manifest naming the game folder is followed to the end.
    std::filesystem::create_directories(folder / "steamapps" / "compatdata" / "2913330" / "pfx");
    return folder;
  }();
  const auto list = library / "steamapps" / "libraryfolders.vdf";
  const bool list_readable = place(list, stand, text, extra);
  const auto folders = dl::desktop::library_folders(list);
  if (!list_readable && !folders.empty()) std::abort();
  const auto manifest = library / "steamapps" / "appmanifest_2913330.acf";
  const bool manifest_readable = place(manifest, stand, text, extra);
  const auto userdata =
      dl::desktop::proton_userdata_dir(library / "steamapps" / "common" / "Quorvel Showdown");
  if (!manifest_readable && userdata) std::abort();
  // Nothing of these sizes stays behind between inputs.
  std::error_code ignored;
  fs::remove_all(list, ignored);
  fs::remove_all(manifest, ignored);
  return 0;
}
