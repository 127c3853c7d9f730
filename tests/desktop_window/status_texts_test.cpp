// The texts of the cards and lines, state by state, without a window: the
// runtime state chosen from the facts, title case, identifier tails, the
// sync card's states and every update line.
#include <gtest/gtest.h>

#include "desktop_app/window/status_texts.h"

namespace dl::desktop {
namespace {

// The rows fix the order of the checks. (false, true, true) still gives game_missing although the
// other two flags are set, and (true, false, true) gives build_unsupported although a worker runs.
// Only when found and supported are both true does the running flag decide, between recording and
// ready.
TEST(StatusTexts, TheFirstMatchingStateWinsAndTheWorkerCountsOnlyForASupportedGame) {
  struct Case {
    bool found, supported, running;
    RuntimeState state;
  };
  for (const Case& c : std::vector<Case>{
           {false, false, false, RuntimeState::game_missing},
           {false, true, true, RuntimeState::game_missing},
           {true, false, true, RuntimeState::build_unsupported},
           {true, true, true, RuntimeState::recording},
           {true, true, false, RuntimeState::ready},
       }) {
    // The three flags are streamed in the order found, supported, running, so a failure message
    // identifies its row without a name.
    EXPECT_EQ(choose_runtime_state(c.found, c.supported, c.running), c.state)
        << c.found << c.supported << c.running;
  }
  // The second argument is a folder and the third a build number. The recording and ready texts
  // use the build number, the unsupported text uses the folder, and each call passes just what its
  // text needs.
  EXPECT_EQ(runtime_view(RuntimeState::recording, "", 20251201).detail,
            "Connected to Steam build 20251201. Play normally.");
  EXPECT_EQ(runtime_view(RuntimeState::ready, "", 20251201).detail,
            "Quorvel Showdown found \u00b7 Steam build 20251201");
  EXPECT_EQ(runtime_view(RuntimeState::build_unsupported, "C:\\Games\\Quorvel Showdown").detail,
            "Found C:\\Games\\Quorvel Showdown, but its build hashes are not supported yet.");
  // Both blocked states give the record button another job: with no game it scans again, with an
  // unknown build it looks for an update.
  EXPECT_EQ(runtime_view(RuntimeState::game_missing).action, RecordAction::scan_again);
  EXPECT_EQ(runtime_view(RuntimeState::build_unsupported).action, RecordAction::check_updates);
}

// A digit counts as a non-letter, so "2nd" becomes "2Nd": the n follows the 2 and starts a word.
// Letters inside a word are lowered, which turns "COMPLETE" into "Complete", while hyphens and
// spaces stay where they are.
TEST(StatusTexts, TitleCaseStartsEveryWordAfterANonLetter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"capturing", "Capturing"}, {"complete", "Complete"},
      {"COMPLETE", "Complete"},   {"waiting-for-post-battle", "Waiting-For-Post-Battle"},
      {"day 2nd", "Day 2Nd"},     {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(title_case(text), expected) << text;
  EXPECT_EQ(upper_case("waiting-for-post-battle"), "WAITING-FOR-POST-BATTLE");
}

// The last group of this identifier has exactly 12 characters, so its tail begins right after the
// final hyphen.
TEST(StatusTexts, TheIdentifierTailIsItsLast12CharactersOrAllOfAShortOne) {
  EXPECT_EQ(last_characters("showdown-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", 12), "0123456789ab");
  // Five characters are fewer than the 12 asked for, so the whole text comes back, neither padded
  // nor rejected.
  EXPECT_EQ(last_characters("short", 12), "short");
  // Characters, not bytes: a tail never splits one.
  EXPECT_EQ(last_characters("x\u00e9\u00e9", 2), "\u00e9\u00e9");
  // One summary feeds all four card texts below, so they have to agree on the day (4), the status
  // and the 12-character tail.
  const ShowdownSummary showdown{"showdown-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "complete", 4};
  // The number of battles is passed beside the summary and not taken from it; here 2 becomes "2
  // battles saved".
  EXPECT_EQ(latest_title(showdown, 2), "Day 4 \u00b7 2 battles saved");
  EXPECT_EQ(latest_detail(showdown), "Complete \u00b7 0123456789ab");
  EXPECT_EQ(showdown_card_caption(showdown), "DAY 4 \u00b7 COMPLETE");
  EXPECT_EQ(showdown_card_name(showdown), "Showdown 0123456789ab");
}

// The status objects are written by hand with the four keys the view reads, so each state of the
// card can be checked without a journal or a service.
TEST(StatusTexts, TheSyncCardFollowsTheStatusAndLeavesWhatItCannotKnowAlone) {
  const auto on = sync_view_connected(
      "ABCD-1234",
      Json::object(
          {{"enabled", true}, {"pending", 3}, {"lastUploadedAt", ""}, {"lastError", nullptr}}));
  // With enabled true and lastError null the detail has two parts, the pending count and the last
  // sync. No retry part is added.
  EXPECT_EQ(on.state, SyncState::sync_on);
  EXPECT_EQ(on.detail, "3 pending \u00b7 last sync waiting for the first sync");
  // The binding line is an optional value. It can be dereferenced here because a connected view
  // fills it from the code given as the first argument.
  EXPECT_EQ(*on.binding, "Binding code ABCD-1234 \u00b7 keep this code for account recovery");
  // A lastError that is not null adds "retry scheduled" at the end. The error text itself, here
  // "x", does not appear in the detail.
  const auto retry =
      sync_view_connected("ABCD-1234", Json::object({{"enabled", true},
                                                     {"pending", 0},
                                                     {"lastUploadedAt", "2026-03-01T10:00:00Z"},
                                                     {"lastError", "x"}}));
  EXPECT_EQ(retry.detail, "0 pending \u00b7 last sync 2026-03-01T10:00:00Z \u00b7 retry scheduled");
  // With enabled false the detail changes its wording: it drops the last sync and keeps the
  // pending count, now as uploads that wait.
  const auto paused = sync_view_connected("ABCD-1234", Json::object({{"enabled", false},
                                                                     {"pending", 0},
                                                                     {"lastUploadedAt", nullptr},
                                                                     {"lastError", nullptr}}));
  EXPECT_EQ(paused.detail, "Local recording continues \u00b7 0 upload(s) waiting");
  EXPECT_EQ(*paused.toggle_text, "RESUME PRIVATE SYNC");
  // When the credentials cannot be opened, the card knows the kind of error and little else. The
  // optional fields therefore stay unset instead of holding blank texts, which lets the window
  // leave its binding line and buttons as they are.
  const auto attention = sync_view_attention("PermissionError");
  EXPECT_EQ(attention.detail,
            "PermissionError: credentials could not be opened for this Windows user");
  EXPECT_FALSE(attention.binding);
  EXPECT_FALSE(attention.toggle_text);
  EXPECT_FALSE(attention.library_enabled);
}

// A status without wording of its own is shown exactly as received. The latestVersion beside it
// does not reach the text.
TEST(StatusTexts, AnUnknownUpdateStatusShowsItselfInAmber) {
  const ToneText line =
      update_line(Json::object({{"status", "withdrawn"}, {"latestVersion", "0.3.0"}}));
  EXPECT_EQ(line.text, "withdrawn");
  EXPECT_EQ(line.tone, "amber");
}

}  // namespace
}  // namespace dl::desktop

namespace dl::desktop {
namespace {

// The path rules are an argument and not taken from the running system, so the Windows rows and
// the posix row are checked wherever the test runs.
TEST(StatusTexts, TheFirstNoticeNamesTheDataPlaceTheWayItsSystemSaysIt) {
  struct Case {
    const char* name;
    std::filesystem::path data_dir;
    // No value stands for an environment without LOCALAPPDATA. The folder is then written out in
    // full, even where it is the usual Windows place.
    std::optional<std::filesystem::path> local_app_data;
    PathRules rules;
    std::string expected;
  };
  const std::string prefix = "Records are always stored locally in ";
  // The shortened form needs Windows rules and a folder that matches the default place below
  // LOCALAPPDATA. The second row matches despite lower case, forward slashes and a trailing slash,
  // and still prints the usual spelling. The posix row lies below its base folder too, yet is
  // printed in full.
  const std::vector<Case> cases = {
      {"the Windows default", "C:\\Users\\Ada\\AppData\\Local\\DuskLedger\\Recorder",
       std::filesystem::path("C:\\Users\\Ada\\AppData\\Local"), PathRules::windows,
       prefix + "%LOCALAPPDATA%\\DuskLedger\\Recorder"},
      {"letter case and separators do not matter on Windows",
       "c:/users/ada/appdata/local/duskledger/recorder/",
       std::filesystem::path("C:\\Users\\Ada\\AppData\\Local"), PathRules::windows,
       prefix + "%LOCALAPPDATA%\\DuskLedger\\Recorder"},
      {"another folder on Windows", "D:\\Records",
       std::filesystem::path("C:\\Users\\Ada\\AppData\\Local"), PathRules::windows,
       prefix + "D:\\Records"},
      {"no LOCALAPPDATA", "C:\\Users\\Ada\\AppData\\Local\\DuskLedger\\Recorder", std::nullopt,
       PathRules::windows, prefix + "C:\\Users\\Ada\\AppData\\Local\\DuskLedger\\Recorder"},
      {"elsewhere the real place", "/home/ada/.local/share/DuskLedger/Recorder",
       std::filesystem::path("/home/ada/.local/share"), PathRules::posix,
       prefix + "/home/ada/.local/share/DuskLedger/Recorder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Notice notice = data_place_notice(c.data_dir, c.local_app_data, c.rules);
    EXPECT_EQ(notice.text, c.expected);
    // This notice sets no tone, unlike the outcome notices of the next test.
    EXPECT_FALSE(notice.tone);
  }
}

// Text and tone are checked as a pair, because the same line is reused for different outcomes and
// a wrong tone would make a failure look like a success.
TEST(StatusTexts, UpdateLinesAndNoticesCarryTheirTones) {
  struct Case {
    ToneText line;
    std::string text;
    std::string tone;
  };
  for (const Case& c : std::vector<Case>{
           {update_line_as_built(), "Updates use the DuskLedger HTTPS release manifest.", "muted"},
           {update_line_checking(), "Checking the DuskLedger release manifest\u2026", "cyan"},
           {update_line_bundled("up-to-date"),
            "Online check unavailable. Bundled manifest: up-to-date.", "amber"},
           {update_line_failed("Recorder update manifest has an invalid release channel"),
            "Update check failed: Recorder update manifest has an invalid release channel",
            "coral"},
       }) {
    EXPECT_EQ(c.line.text, c.text);
    EXPECT_EQ(c.line.tone, c.tone);
  }
  // Every outcome has its colour: a success never keeps an earlier failure's coral.
  EXPECT_EQ(recording_stopped_notice().tone, std::optional<std::string>("moss"));
  EXPECT_EQ(recorder_active_notice(4242).tone, std::optional<std::string>("moss"));
  EXPECT_EQ(preparing_notice().tone, std::optional<std::string>("muted"));
  EXPECT_EQ(recorder_active_notice(4242).text,
            "Recorder is active in the background \u00b7 PID 4242");
  // A failure is shown as its kind, a colon and its message, so URLError with "timed out" becomes
  // "URLError: timed out".
  EXPECT_EQ(failure_notice(Failure(kind::URLError, "timed out")).text, "URLError: timed out");
  EXPECT_EQ(failure_notice(Failure(kind::URLError, "timed out")).tone,
            std::optional<std::string>("coral"));
  // The two schema numbers differ, 3 for data and 2 for the archive, so swapping these arguments
  // would show in the details.
  const VersionView version = version_view("0.1.0-alpha.4", "alpha", 3, 2, 20251201);
  EXPECT_EQ(version.version, "RECORDER 0.1.0-alpha.4");
  EXPECT_EQ(version.channel, "ALPHA CHANNEL");
  // Two spaces stand on each side of the dots here, where the card texts have one.
  EXPECT_EQ(version.details,
            "Data schema 3  \u00b7  Archive schema 2  \u00b7  Steam build 20251201");
}

}  // namespace
}  // namespace dl::desktop
