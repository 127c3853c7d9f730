// Converting JSON values and rewriting the data directory's JSON files.
#include "migration/json_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "common/digest.h"
#include "failure/failure.h"
#include "tests/migration/fixtures.h"
#include "tests/support/test_support.h"

namespace dl::test {
namespace {
namespace fs = std::filesystem;
using migration::IdentifierMap;
using migration::JsonFileCounters;
using migration::MappingRow;

const std::string NEW_A = "showdown-aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string NEW_B = "showdown-bbbbbbbb-bbbb-4bbb-9bbb-bbbbbbbbbbbb";
const std::string UNKNOWN_ID = "showdown-ffffffffffffffff";

const std::vector<MappingRow> MAPPING = {
    {SHORT_ID, NEW_A, DIGEST_1}, {UPPER_ID, NEW_B, DIGEST_2}, {FULL_ID, FULL_ID, DIGEST_3}};

// The short form the earliest builds derived: "showdown-" and the first 16
// hex characters of the SHA-256 of the identifier.
std::string short_form_of(const std::string& identifier) {
  return "showdown-" + sha256_bytes(identifier).substr(0, 16);
}

// Member order matters in these checks, so values are compared as indented text.
void expect_same_text(const Json& actual, const Json& expected) {
  EXPECT_EQ(indented_json(actual), indented_json(expected));
}

Json legacy_archive(const std::string& identifier, const char* id_member = "publicShowdownId") {
  return Json::object(
      {{"archiveSchemaVersion", 1},
       {"kind", "duskledger-showdown-archive"},
       {"exportedAt", "2025-01-05T00:00:00Z"},
       {"showdown", Json::object({{"schemaVersion", 1},
                                  {id_member, identifier},
                                  {"days", Json(JsonArray{Json::object({{"day", 1}})})}})},
       {"lifecycleEvents", Json::array()}});
}

Json current_archive(const std::string& identifier, const std::string& exported_at,
                     const std::string& recorder_version = "0.1.0") {
  return Json::object(
      {{"archiveSchemaVersion", 2},
       {"kind", "duskledger-showdown-archive"},
       {"exportedAt", exported_at},
       {"recorderVersion", recorder_version},
       {"showdown", Json::object({{"schemaVersion", 2}, {"showdownId", identifier}})},
       {"lifecycleEvents", Json::array()}});
}

// --- replace_legacy_values ------------------------------------------------

TEST(ReplaceLegacyValues, MapsShowdownIdMembersByEveryKeyOfTheMap) {
  const IdentifierMap map(MAPPING);
  struct Case {
    Json input;
    Json expected;
  };
  const Case cases[] = {
      // old identifier, new identifier, legacy short form of the old one
      {Json::object({{"showdownId", SHORT_ID}, {"day", 1}}),
       Json::object({{"showdownId", NEW_A}, {"day", 1}})},
      {Json::object({{"showdownId", NEW_B}}), Json::object({{"showdownId", NEW_B}})},
      {Json::object({{"showdownId", short_form_of(UPPER_ID)}}),
       Json::object({{"showdownId", NEW_B}})},
      // publicShowdownId is renamed in its place
      {Json::object({{"a", 1}, {"publicShowdownId", short_form_of(SHORT_ID)}, {"z", 2}}),
       Json::object({{"a", 1}, {"showdownId", NEW_A}, {"z", 2}})},
      // both names: position of the first, value of the last
      {Json::object({{"publicShowdownId", UNKNOWN_ID}, {"b", 2}, {"showdownId", SHORT_ID}}),
       Json::object({{"showdownId", NEW_A}, {"b", 2}})},
      {Json::object({{"showdownId", SHORT_ID}, {"b", 2}, {"publicShowdownId", UNKNOWN_ID}}),
       Json::object({{"showdownId", UNKNOWN_ID}, {"b", 2}})},
      // unknown and non-text identifiers stay; identifiers inside other texts stay
      {Json::object({{"showdownId", UNKNOWN_ID}}), Json::object({{"showdownId", UNKNOWN_ID}})},
      {Json::object({{"showdownId", 5}}), Json::object({{"showdownId", 5}})},
      {Json::object({{"path", "evidence/" + SHORT_ID + "/day-1.json"}, {"key", SHORT_ID + ":x"}}),
       Json::object({{"path", "evidence/" + SHORT_ID + "/day-1.json"}, {"key", SHORT_ID + ":x"}})},
      // the upper-case form is a different text from the lower-case one
      {Json::object({{"showdownId", "showdown-0123456789ABCDEF"}}),
       Json::object({{"showdownId", "showdown-0123456789ABCDEF"}})},
      // at any depth, inside arrays too
      {Json(JsonArray{Json::object({{"inner", Json::object({{"publicShowdownId", SHORT_ID}})}}),
                      Json(SHORT_ID), Json(3.5), Json(nullptr)}),
       Json(JsonArray{Json::object({{"inner", Json::object({{"showdownId", NEW_A}})}}),
                      Json(SHORT_ID), Json(3.5), Json(nullptr)})},
      {Json("plain"), Json("plain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(indented_json(c.input));
    expect_same_text(migration::replace_legacy_values(c.input, map), c.expected);
  }
}

TEST(ReplaceLegacyValues, UpgradesLegacyArchiveKeepingMemberOrder) {
  const IdentifierMap map(MAPPING);
  const Json input = legacy_archive(SHORT_ID);
  const Json before = input;

  const Json upgraded = migration::replace_legacy_values(input, map);

  expect_same_text(
      upgraded,
      Json::object(
          {{"archiveSchemaVersion", 2},
           {"kind", "duskledger-showdown-archive"},
           {"exportedAt", "2025-01-05T00:00:00Z"},
           {"showdown", Json::object({{"schemaVersion", 2},
                                      {"showdownId", NEW_A},
                                      {"days", Json(JsonArray{Json::object({{"day", 1}})})},
                                      {"sourceRunFingerprint",
                                       Json::object({{"scheme", "duskledger-showdown-recorder-v1"},
                                                     {"digest", DIGEST_1}})}})},
           {"lifecycleEvents", Json::array()}}));
  expect_same_text(input, before);  // the input is not changed
}

TEST(ReplaceLegacyValues, WhatCountsAsALegacyArchive) {
  const IdentifierMap map(MAPPING);
  Json float_version = legacy_archive(FULL_ID, "showdownId");
  float_version.set("archiveSchemaVersion", 1.0);
  EXPECT_EQ(migration::replace_legacy_values(float_version, map).get("archiveSchemaVersion"),
            Json(2));

  Json text_version = legacy_archive(SHORT_ID, "showdownId");
  text_version.set("archiveSchemaVersion", "1");
  const Json kept = migration::replace_legacy_values(text_version, map);
  EXPECT_EQ(kept.get("archiveSchemaVersion"), Json("1"));
  EXPECT_FALSE(kept.get("showdown").contains("sourceRunFingerprint"));
  EXPECT_EQ(kept.get("showdown").get("showdownId"), Json(NEW_A));  // still mapped

  Json other_kind = legacy_archive(SHORT_ID);
  other_kind.set("kind", "something-else");
  EXPECT_EQ(migration::replace_legacy_values(other_kind, map).get("archiveSchemaVersion"), Json(1));
}

TEST(ReplaceLegacyValues, LegacyArchiveShowdownIdIsLookedUpAsText) {
  // An old build that stored a number as the identifier: the journal gives it
  // as text in the mapping, the archive holds the number.
  const IdentifierMap map({{"7", NEW_A, DIGEST_1}});
  Json archive = legacy_archive("");
  archive.find("showdown")->set("publicShowdownId", 7);

  const Json upgraded = migration::replace_legacy_values(archive, map);

  EXPECT_EQ(upgraded.get("archiveSchemaVersion"), Json(2));
  EXPECT_EQ(upgraded.get("showdown").get("showdownId"), Json(NEW_A));
  EXPECT_EQ(upgraded.get("showdown").get("sourceRunFingerprint"),
            Json::object({{"scheme", "duskledger-showdown-recorder-v1"}, {"digest", DIGEST_1}}));
  // Outside an archive's Showdown record a number is not an identifier to map.
  EXPECT_EQ(migration::replace_legacy_values(Json::object({{"showdownId", 7}}), map),
            Json::object({{"showdownId", 7}}));
}

TEST(ReplaceLegacyValues, LegacyArchivesThatCannotBeUpgradedFail) {
  const IdentifierMap map(MAPPING);
  Json no_showdown = legacy_archive(SHORT_ID);
  no_showdown.erase("showdown");
  Json array_showdown = legacy_archive(SHORT_ID);
  array_showdown.set("showdown", Json::array());
  struct Case {
    Json input;
    std::string message;
  };
  const Case cases[] = {
      {no_showdown, "Legacy Archive has no Showdown record"},
      {array_showdown, "Legacy Archive has no Showdown record"},
      {legacy_archive(UNKNOWN_ID),
       "Legacy Archive Showdown ID is not present in the SQLite migration map: " + UNKNOWN_ID},
  };
  for (const auto& c : cases) {
    try {
      migration::replace_legacy_values(c.input, map);
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), "ValueError");
      EXPECT_EQ(failure.message(), c.message);
    }
  }
}

TEST(IdentifierMap, LaterRowReplacesAnEarlierOneUnderAnEqualKey) {
  const IdentifierMap map({{SHORT_ID, NEW_A, DIGEST_1}, {NEW_A, NEW_B, DIGEST_2}});
  ASSERT_NE(map.find(NEW_A), nullptr);
  EXPECT_EQ(map.find(NEW_A)->showdown_id, NEW_B);
  EXPECT_EQ(map.find(SHORT_ID)->showdown_id, NEW_A);
  EXPECT_EQ(map.find(short_form_of(NEW_A))->showdown_id, NEW_B);
  EXPECT_EQ(map.find(UNKNOWN_ID), nullptr);
}

TEST(SameJsonValue, ComparesByValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Json a;
    Json b;
    bool same;
  };
  const Case cases[] = {
      {Json(1), Json(1.0), true},
      {Json(1), Json(1.5), false},
      {Json(nan), Json(nan), true},
      {Json(nan), Json(1.0), false},
      {Json::integer_from_text("18446744073709551616"), Json(18446744073709551616.0), true},
      {Json::integer_from_text("18446744073709551617"),
       Json::integer_from_text("18446744073709551616"), false},
      {Json::object({{"a", 1}, {"b", 2}}), Json::object({{"b", 2}, {"a", 1}}), true},
      {Json::object({{"a", 1}}), Json::object({{"a", 1}, {"b", 2}}), false},
      {Json(JsonArray{1, 2}), Json(JsonArray{2, 1}), false},
      {Json("1"), Json(1), false},
      {Json(nullptr), Json(false), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(migration::same_json_value(c.a, c.b), c.same)
        << canonical_json(c.a) << " vs " << canonical_json(c.b);
  }
}

// --- rewrite_json_files -----------------------------------------------------

class RewriteJsonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Evidence of the first Showdown, in its old folder.
    write_json(evidence() / SHORT_ID / "day-1-prebattle.json",
               Json::object({{"showdownId", SHORT_ID}, {"day", 1}, {"text", "é"}}));
    write_json(evidence() / SHORT_ID / "day-1-latest-player.json",
               Json::object({{"publicShowdownId", short_form_of(SHORT_ID)}}));
    write_text(evidence() / SHORT_ID / "notes.txt", SHORT_ID);
    // Current files in a compact form of their own: unchanged, never written.
    write_text(evidence() / FULL_ID / "day-2-prebattle.json",
               "{\"showdownId\":\"" + FULL_ID + "\",\"v\":1.0}");
    write_text(evidence() / FULL_ID / "nan.json",
               "{\"showdownId\": \"" + FULL_ID + "\", \"x\": NaN}");
    // The suffix is matched without regard to letter case.
    write_json(evidence() / "misc" / "UPPER.JSON", Json::object({{"showdownId", UPPER_ID}}));
    // Bad files: counted, left as they are.
    write_text(evidence() / "bad" / "not-json.json", "{oops");
    write_text(evidence() / "bad" / "latin1.json", "{\"a\": \"\xe9\"}");
    // The second Showdown: its new folder exists already under evidence/.
    write_json(evidence() / UPPER_ID / "day-1-prebattle.json",
               Json::object({{"showdownId", UPPER_ID}}));
    write_json(evidence() / NEW_B / "day-2-prebattle.json", Json::object({{"showdownId", NEW_B}}));
    write_json(replays() / UPPER_ID / "day-1" / "showdown-1.json",
               Json::object({{"showdownId", UPPER_ID}, {"observedAt", "2025-01-01T00:00:00Z"}}));
    // Exports: a legacy archive, one of an unknown Showdown, and three
    // current archives of one Showdown (canonical, agreeing, conflicting).
    write_json(exports() / "legacy.json", legacy_archive(SHORT_ID));
    write_json(exports() / "legacy-unknown.json", legacy_archive(UNKNOWN_ID));
    write_json(exports() / (FULL_ID + ".duskledger.json"), current_archive(FULL_ID, "t1"));
    write_json(exports() / "full-copy.json", current_archive(FULL_ID, "t2"));
    write_json(exports() / "full-conflict.json", current_archive(FULL_ID, "t1", "0.2.0"));
    write_json(exports() / "sub" / "nested.json", current_archive(NEW_B, "t1"));
    write_json(exports() / "other.json", Json::object({{"kind", "other"}}));
    before = snapshot_files(data());
  }

  fs::path data() const { return scratch.path(); }
  fs::path evidence() const { return data() / "evidence"; }
  fs::path replays() const { return data() / "replays"; }
  fs::path exports() const { return data() / "exports"; }

  ScratchDir scratch;
  std::map<std::string, std::string> before;
};

TEST_F(RewriteJsonFiles, CountsAndRewritesFoldersAndExports) {
  const JsonFileCounters counters = migration::rewrite_json_files(data(), MAPPING);

  // Rewritten: two evidence files of the first Showdown, UPPER.JSON, the
  // second Showdown's evidence and replay, the legacy export. Failed: two bad
  // evidence files, the legacy export of an unknown Showdown, the conflicting
  // export. Consolidated: the upgraded legacy export (moved) and the agreeing
  // copy (removed).
  EXPECT_EQ(counters, (JsonFileCounters{6, 2, 4}));
  expect_same_text(counters.to_json(), Json::object({{"rewrittenJsonFiles", 6},
                                                     {"consolidatedExportFiles", 2},
                                                     {"failedJsonFiles", 4}}));

  // Folder pass: the first Showdown's folder moved; the second's stayed
  // because its new folder existed; its replay folder moved.
  EXPECT_FALSE(fs::exists(evidence() / SHORT_ID));
  EXPECT_EQ(read_text(evidence() / NEW_A / "day-1-prebattle.json"),
            indented_json(Json::object({{"showdownId", NEW_A}, {"day", 1}, {"text", "é"}})) + "\n");
  EXPECT_EQ(load_json_file(evidence() / NEW_A / "day-1-latest-player.json"),
            Json::object({{"showdownId", NEW_A}}));
  EXPECT_EQ(read_text(evidence() / NEW_A / "notes.txt"), SHORT_ID);
  EXPECT_EQ(load_json_file(evidence() / UPPER_ID / "day-1-prebattle.json"),
            Json::object({{"showdownId", NEW_B}}));
  EXPECT_TRUE(fs::exists(evidence() / NEW_B / "day-2-prebattle.json"));
  EXPECT_FALSE(fs::exists(replays() / UPPER_ID));
  expect_same_text(load_json_file(replays() / NEW_B / "day-1" / "showdown-1.json"),
                   Json::object({{"showdownId", NEW_B}, {"observedAt", "2025-01-01T00:00:00Z"}}));
  EXPECT_EQ(load_json_file(evidence() / "misc" / "UPPER.JSON"),
            Json::object({{"showdownId", NEW_B}}));

  // Export pass.
  EXPECT_FALSE(fs::exists(exports() / "legacy.json"));
  const Json moved = load_json_file(exports() / (NEW_A + ".duskledger.json"));
  EXPECT_EQ(moved.get("archiveSchemaVersion"), Json(2));
  EXPECT_EQ(moved.get("showdown").get("showdownId"), Json(NEW_A));
  EXPECT_EQ(moved.get("showdown").get("sourceRunFingerprint").get("digest"), Json(DIGEST_1));
  EXPECT_FALSE(fs::exists(exports() / "full-copy.json"));

  // Untouched files keep their exact bytes.
  const auto after = snapshot_files(data());
  for (const std::string& path :
       {"evidence/" + FULL_ID + "/day-2-prebattle.json", "evidence/" + FULL_ID + "/nan.json",
        std::string("evidence/bad/not-json.json"), std::string("evidence/bad/latin1.json"),
        "evidence/" + NEW_B + "/day-2-prebattle.json", std::string("exports/legacy-unknown.json"),
        "exports/" + FULL_ID + ".duskledger.json", std::string("exports/full-conflict.json"),
        std::string("exports/sub/nested.json"), std::string("exports/other.json")}) {
    ASSERT_TRUE(after.count(path)) << path;
    EXPECT_EQ(after.at(path), before.at(path)) << path;
  }
}

TEST_F(RewriteJsonFiles, SecondRunChangesNothing) {
  migration::rewrite_json_files(data(), MAPPING);
  const auto after_first = snapshot_files(data());
  const JsonFileCounters second = migration::rewrite_json_files(data(), MAPPING);
  // The bad files and the conflict are met again; nothing is written.
  EXPECT_EQ(second, (JsonFileCounters{0, 0, 4}));
  EXPECT_EQ(snapshot_files(data()), after_first);
}

TEST_F(RewriteJsonFiles, EmptyMappingOnlyGathersExports) {
  const JsonFileCounters counters = migration::rewrite_json_files(data(), {});
  // publicShowdownId is still renamed; the legacy exports cannot be upgraded
  // without their Showdown and the bad files fail; the agreeing copy is still
  // gathered under its canonical name.
  EXPECT_EQ(counters, (JsonFileCounters{1, 1, 5}));
  EXPECT_EQ(load_json_file(evidence() / SHORT_ID / "day-1-latest-player.json"),
            Json::object({{"showdownId", short_form_of(SHORT_ID)}}));
  EXPECT_TRUE(fs::exists(evidence() / SHORT_ID / "day-1-prebattle.json"));
  EXPECT_FALSE(fs::exists(exports() / "full-copy.json"));
}

TEST(RewriteJsonFilesAlone, MissingFoldersAreSkipped) {
  ScratchDir scratch;
  EXPECT_EQ(migration::rewrite_json_files(scratch.path(), MAPPING), (JsonFileCounters{0, 0, 0}));
}

TEST(RewriteJsonFilesAlone, TwoAgreeingExportsUnderOtherNamesEndAsOne) {
  ScratchDir scratch;
  write_json(scratch / "exports" / "a.json", current_archive(FULL_ID, "t1"));
  write_json(scratch / "exports" / "b.json", current_archive(FULL_ID, "t2"));
  EXPECT_EQ(migration::rewrite_json_files(scratch.path(), MAPPING), (JsonFileCounters{0, 2, 0}));
  EXPECT_EQ(
      snapshot_files(scratch / "exports"),
      (std::map<std::string, std::string>{
          {FULL_ID + ".duskledger.json", indented_json(current_archive(FULL_ID, "t1")) + "\n"}}));
}

TEST(RewriteJsonFilesAlone, IdentifiersThatWouldLeaveTheirFolderAreNotUsedAsPaths) {
  ScratchDir scratch;
  // An old identifier with "..": renaming evidence/<old> would move a folder
  // outside evidence/.
  write_text(scratch / "outside" / "keep.txt", "mine");
  write_text(scratch / "evidence" / "placeholder.txt", "");
  // An export naming a Showdown with separators would be moved outside exports/.
  const Json escaping = current_archive("../escaped", "t1");
  write_json(scratch / "exports" / "x.json", escaping);

  const JsonFileCounters counters =
      migration::rewrite_json_files(scratch.path(), {{"../outside", NEW_A, DIGEST_1}});

  EXPECT_EQ(counters, (JsonFileCounters{0, 0, 1}));
  EXPECT_EQ(read_text(scratch / "outside" / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(scratch / "evidence" / NEW_A));
  EXPECT_TRUE(fs::exists(scratch / "exports" / "x.json"));
  EXPECT_FALSE(fs::exists(scratch / "escaped.duskledger.json"));
}

TEST(IsPlainFileName, AcceptsOnlySingleNames) {
  EXPECT_TRUE(migration::is_plain_file_name(FULL_ID));
  EXPECT_TRUE(migration::is_plain_file_name(UPPER_ID));
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b",
                                                         "C:x", std::string("a\0b", 3)}) {
    EXPECT_FALSE(migration::is_plain_file_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace dl::test
