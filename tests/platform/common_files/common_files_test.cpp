// The file call sites of common/ on top of the platform layer, on every system:
// JSON files written durably and read back by UTF-8 paths.
#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/platform/platform_fixtures.h"

namespace dl::platform::test {
namespace {

TEST(CommonFiles, AtomicJsonWriteAndReadByANonAsciiPath) {
  TempFolder dir;
  const fs::path target = dir.path() / utf8_to_path("Grüße ✓") / utf8_to_path("état.json");
  atomic_write_json(target, Json::object({{"name", "Grüße"}, {"count", 1}}));
  EXPECT_EQ(load_json_file(target), Json::object({{"name", "Grüße"}, {"count", 1}}));
  atomic_write_json(target, Json::object({{"count", 2}}));
  EXPECT_EQ(load_json_file(target), Json::object({{"count", 2}}));
  EXPECT_FALSE(fs::exists(fs::path(target).concat(".tmp")));
  // One line break at the end, the system's own.
  const std::string bytes = read_file_bytes(target);
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_EQ(read_text(target), "{\n  \"count\": 2\n}\n");
}

TEST(CommonFiles, FailuresCarryTheKindAndTheUtf8Path) {
  TempFolder dir;
  try {
    read_file_bytes(dir.path() / utf8_to_path("nowhere ✓.json"));
    FAIL() << "read a missing file";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "FileNotFoundError");
    EXPECT_NE(failure.message().find("nowhere ✓.json'"), std::string::npos) << failure.text();
  }
  write_text(dir / "plain-file", "x");
  try {
    atomic_write_json(dir / "plain-file" / "below.json", Json::object({}));
    FAIL() << "wrote below a file";
  } catch (const Failure& failure) {
    EXPECT_TRUE(failure.is(kind::OSError)) << failure.text();
  }
  // A failed write leaves what had the name as it was, and no temporary: a
  // folder that holds a file cannot be replaced by the new file.
  fs::create_directories(dir / "kept.json");
  write_text(dir / "kept.json" / "inside.txt", "kept");
  EXPECT_THROW(atomic_write_json(dir / "kept.json", Json::object({{"v", 2}})), Failure);
  EXPECT_EQ(read_text(dir / "kept.json" / "inside.txt"), "kept");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().extension(), entry.path().filename() == "kept.json" ? ".json" : "")
        << entry.path();
  }
}

}  // namespace
}  // namespace dl::platform::test
