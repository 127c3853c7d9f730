// Steam's files as discovery reads them: the input as libraryfolders.vdf and
// as the app manifest of the library that holds the game folder.
#include "desktop_app/discovery.h"
#include "failure/failure.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = dl::fuzz::text_of(data, size);
  static const auto library = [] {
    const auto folder = dl::fuzz::scratch_dir() / "library";
    // The prefix exists, so that a manifest naming the game folder is followed to the end.
    std::filesystem::create_directories(folder / "steamapps" / "compatdata" / "2913330" / "pfx");
    return folder;
  }();
  const auto list = library / "steamapps" / "libraryfolders.vdf";
  dl::fuzz::write_bytes(list, text);
  (void)dl::desktop::library_folders(list);
  dl::fuzz::write_bytes(library / "steamapps" / "appmanifest_2913330.acf", text);
  (void)dl::desktop::proton_userdata_dir(library / "steamapps" / "common" / "Quorvel Showdown");
  return 0;
}
