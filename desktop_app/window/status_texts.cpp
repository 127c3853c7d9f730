/*
 * Chooses the words, colour names and button actions that the Recorder's window, tray and
 * notifications show for a given state. Each function takes plain values, such as a runtime state,
 * a Showdown summary, a sync status in JSON or a failure, and returns a string or a small view
 * struct for others to draw. Small helpers for grouping, counting, durations and names are shared
 * by the larger views and by the Stats page. Failures go through an ordered set of tests, from the
 * most specific cause to a general sentence, and views of a problem keep the raw error beside the
 * plain words. No state is held between calls.
 */
#include "desktop_app/window/status_texts.h"

#include <cctype>
#include <chrono>

#include "common/time.h"

#include "desktop_app/discovery.h"
#include "replay/replay_runner.h"

namespace dl::desktop {
namespace {

// Limited to ASCII on purpose of the callers below: bytes of multi-byte UTF-8 characters are not
// letters here, so changing case cannot damage them.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives a string without its JSON quotes and null as empty text. Any other kind of value falls
// back to its canonical JSON, so an unexpected type is still readable on screen.
std::string json_text(const Json& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_integer()) return value.as_integer().text();
  if (value.is_null()) return {};
  return canonical_json(value);
}

// Null and the empty string both count as absent. Other values, including 0 and false, count as
// present.
bool present_text(const Json& value) {
  return !value.is_null() && !(value.is_string() && value.as_string().empty());
}

}  // namespace

// The order is the rule: a missing game outranks an unsupported build, and both outrank a running
// worker. Even with the worker running, a game that is not found gives game_missing.
RuntimeState choose_runtime_state(bool game_found, bool build_supported, bool worker_running) {
  if (!game_found) return RuntimeState::game_missing;
  if (!build_supported) return RuntimeState::build_unsupported;
  if (worker_running) return RuntimeState::recording;
  return RuntimeState::ready;
}

RuntimeView runtime_view(RuntimeState state, const std::string& game_dir,
                         std::optional<std::int64_t> steam_build) {
  // Only the recording and ready texts use the build number; without one they read "Steam build
  // unknown".
  const std::string build = steam_build ? std::to_string(*steam_build) : std::string("unknown");
  switch (state) {
    case RuntimeState::looking:
      return {state,
              "amber",
              "LOOKING FOR QUORVEL SHOWDOWN",
              "Steam detection is running\u2026",
              "START RECORDING",
              "amber",
              RecordAction::toggle_recording};
    case RuntimeState::game_missing:
      return {state,
              "coral",
              "QUORVEL SHOWDOWN NOT FOUND",
              "Install the Steam game, then reopen Recorder.",
              "SCAN AGAIN",
              "panel_alt",
              RecordAction::scan_again,
              std::nullopt,
              true};
    case RuntimeState::build_unsupported:
      return {state,
              "coral",
              "GAME UPDATE NEEDS RECORDER SUPPORT",
              "Found " + game_dir + ", but its build hashes are not supported yet.",
              "CHECK UPDATES",
              "coral",
              RecordAction::check_updates,
              std::nullopt,
              true};
    case RuntimeState::recording:
      return {state,
              "moss",
              "YOUR SHOWDOWNS ARE BEING RECORDED",
              "Connected to Steam build " + build + ". Play normally.",
              "STOP RECORDING",
              "moss",
              RecordAction::toggle_recording};
    // Leaves the switch for the return below, which also answers for a value outside the enum, so
    // each path returns a complete view.
    case RuntimeState::ready: break;
  }
  return {RuntimeState::ready,
          "amber",
          "READY FOR YOUR NEXT SHOWDOWN",
          std::string("Quorvel Showdown found") + DOT_SEPARATOR + "Steam build " + build,
          "START RECORDING",
          "amber",
          RecordAction::toggle_recording};
}

// Any character that is not an ASCII letter starts a new word, so "in progress" becomes "In
// Progress" and "in_progress" becomes "In_Progress". Letters inside a word are lowered, so "WON"
// becomes "Won".
std::string title_case(const std::string& text) {
  std::string result = text;
  bool previous_letter = false;
  for (char& c : result) {
    if (is_ascii_letter(c)) {
      c = static_cast<char>(previous_letter ? std::tolower(static_cast<unsigned char>(c))
                                            : std::toupper(static_cast<unsigned char>(c)));
      previous_letter = true;
    } else {
      previous_letter = false;
    }
  }
  return result;
}

std::string upper_case(const std::string& text) {
  std::string result = text;
  for (char& c : result) {
    if (is_ascii_letter(c)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return result;
}

std::string last_characters(const std::string& text, std::size_t count) {
  // Walk back over whole UTF-8 sequences so a character is never split.
  std::size_t start = text.size();
  // Counts characters, not bytes. For "aéz" and a count of 2, the first step takes "z", the second
  // passes the trailing byte of "é" and stops on its lead byte, and the result is "éz". A count
  // larger than the text returns all of it.
  std::size_t taken = 0;
  while (start > 0 && taken < count) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    ++taken;
  }
  return text.substr(start);
}

std::string latest_title(const ShowdownSummary& showdown, std::int64_t battle_count) {
  return "Day " + std::to_string(showdown.latest_day) + DOT_SEPARATOR +
         std::to_string(battle_count) + " battles saved";
}

// Shows only the last 12 characters of the id, the same tail as showdown_card_name, so a Showdown
// can be matched between the two places.
std::string latest_detail(const ShowdownSummary& showdown) {
  return title_case(showdown.status) + DOT_SEPARATOR +
         last_characters(showdown.archive_showdown_id, 12);
}

LatestView latest_view_empty() {
  return {"No Showdown captured yet", "The first completed battle will appear here."};
}

LatestView latest_view(const ShowdownSummary& newest, std::int64_t battle_count,
                       const LocalTimeText& local_time) {
  // All three parts come from the same summary; only the battle count is passed in separately.
  return {latest_title(newest, battle_count), latest_detail(newest),
          showdown_card_line(newest, local_time)};
}

std::string utc_time_text(const std::string& utc_text) {
  // 2026-03-01T18:04:05Z (any fraction) -> 2026-03-01 18:04 UTC
  if (utc_text.size() < 16 || utc_text[10] != 'T' || utc_text.back() != 'Z') return utc_text;
  // Cuts by position, so seconds and any fraction fall away: characters 0 to 9 are the date and 11
  // to 15 the hour and minute. Text that failed the shape test above has already been returned as
  // it was stored.
  return utc_text.substr(0, 10) + " " + utc_text.substr(11, 5) + " UTC";
}

std::string grouped(std::int64_t value) {
  const std::string digits = std::to_string(value < 0 ? -value : value);
  std::string result;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the number of digits still to come is a multiple of three. "1240"
    // gets one before its second digit, giving "1,240"; the test for i > 0 keeps "860" from
    // starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) result += ',';
    result += digits[i];
  }
  return value < 0 ? "-" + result : result;
}

// Only exactly 1 takes the singular, so zero reads "0 wins".
std::string counted(std::int64_t count, const std::string& one, const std::string& many) {
  return grouped(count) + " " + (count == 1 ? one : many);
}

std::string showdown_result_text(const ShowdownSummary& showdown) {
  // The end is tested before the outcome, so an outcome stored on a Showdown that has not ended is
  // not shown. Ended with any other outcome gives the neutral "Ended". summary_result makes the
  // same choices and has to stay in step.
  if (!showdown.ended) return "In progress";
  if (showdown.outcome == "victory") return "Won";
  if (showdown.outcome == "defeat") return "Lost";
  return "Ended";
}

std::string showdown_card_line(const ShowdownSummary& showdown, const LocalTimeText& local_time) {
  std::string line;
  // Puts the separator between parts only, so a line whose first part is missing does not begin
  // with one.
  auto add = [&line](const std::string& part) {
    if (!line.empty()) line += DOT_SEPARATOR;
    line += part;
  };
  if (!showdown.first_seen_at.empty()) {
    add("Started " +
        (local_time ? local_time(showdown.first_seen_at) : utc_time_text(showdown.first_seen_at)));
  }
  add(counted(showdown.latest_day, "day", "days"));
  add(showdown_result_text(showdown));
  // Wins and lives are left out when they are not known, but a known zero is shown as "0 wins".
  if (showdown.wins) add(counted(*showdown.wins, "win", "wins"));
  if (showdown.lives) add(counted(*showdown.lives, "life", "lives"));
  return line;
}

// ---- the history over the list -------------------------------------------------------

HistoryResult summary_result(const ShowdownSummary& showdown) {
  if (!showdown.ended) return HistoryResult::in_progress;
  if (showdown.outcome == "victory") return HistoryResult::won;
  if (showdown.outcome == "defeat") return HistoryResult::lost;
  return HistoryResult::unknown;
}

std::string history_result_words(HistoryResult result) {
  switch (result) {
    case HistoryResult::won: return "won";
    case HistoryResult::lost: return "lost";
    case HistoryResult::in_progress: return "in progress";
    case HistoryResult::unknown: return "unknown";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new result is added without words.
  return "unknown";
}

std::string result_choice_text(HistoryResult result) {
  std::string words = history_result_words(result);
  // Relies on history_result_words giving at least one character, which each of its returns does.
  words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
  return words;
}

std::string sort_choice_text(HistorySort sort) {
  switch (sort) {
    case HistorySort::newest: return "Newest first";
    case HistorySort::oldest: return "Oldest first";
    case HistorySort::wins: return "Most wins";
    case HistorySort::days: return "Most days";
  }
  return "Newest first";
}

std::string period_choice_text(HistoryPeriod period) {
  switch (period) {
    case HistoryPeriod::all: return "All time";
    case HistoryPeriod::today: return "Today";
    case HistoryPeriod::this_week: return "This week";
    case HistoryPeriod::this_month: return "This month";
    case HistoryPeriod::this_year: return "This year";
  }
  return "All time";
}

std::string duration_text(std::int64_t seconds) {
  // Also catches negative spans, though showdown_card_facts filters those out before calling.
  if (seconds < 60) return "under a minute";
  const std::int64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  const std::int64_t hours = minutes / 60;
  if (hours < 24) {
    // Each unit is cut down, not rounded, and a rest of zero is dropped: 3,700 seconds is 61
    // minutes and reads "1 h 1 min", while 7,200 seconds reads "2 h".
    const std::int64_t rest = minutes % 60;
    return std::to_string(hours) + " h" + (rest ? " " + std::to_string(rest) + " min" : "");
  }
  // From one day on, the minutes are no longer shown. 90,000 seconds is 25 hours and reads "1 day
  // 1 h".
  const std::int64_t rest = hours % 24;
  return counted(hours / 24, "day", "days") + (rest ? " " + std::to_string(rest) + " h" : "");
}

// Trainer ids go through the same naming as unit ids, so a change to unit_name changes both.
std::string trainer_name(const std::string& trainer_id) { return unit_name(trainer_id); }

namespace {

// Without a local time converter the stored time is shown in UTC and says so.
std::string shown_time(const std::string& utc_text, const LocalTimeText& local_time) {
  return local_time ? local_time(utc_text) : utc_time_text(utc_text);
}

// Seconds from one stored time to another; nothing when either is no stored time.
std::optional<std::int64_t> seconds_between(const std::string& from, const std::string& to) {
  // A stored time that cannot be parsed costs the card its duration only; the exception stops here
  // instead of taking down the whole line.
  try {
    return std::chrono::duration_cast<std::chrono::seconds>(parse_utc(to) - parse_utc(from))
        .count();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string showdown_card_facts(const ShowdownSummary& showdown, const LocalTimeText& local_time) {
  std::string line;
  auto add = [&line](const std::string& part) {
    if (!line.empty()) line += DOT_SEPARATOR;
    line += part;
  };
  if (showdown.trainer_id && !showdown.trainer_id->empty()) {
    add(trainer_name(*showdown.trainer_id));
  }
  if (showdown.ended_at && !showdown.ended_at->empty()) {
    std::string ended = "Ended " + shown_time(*showdown.ended_at, local_time);
    if (!showdown.first_seen_at.empty()) {
      // The duration is added only when both times can be read and the end is not before the
      // start. Otherwise the line still says when the Showdown ended, without an "after" part.
      if (const auto took = seconds_between(showdown.first_seen_at, *showdown.ended_at);
          took && *took >= 0) {
        ended += " after " + duration_text(*took);
      }
    }
    add(ended);
  }
  // The one part that has no condition, so the line is not empty even for a summary with nothing
  // else in it.
  add("Result: " + history_result_words(summary_result(showdown)));
  if (!showdown.final_team.empty()) {
    std::string team = "Team: ";
    for (std::size_t i = 0; i < showdown.final_team.size(); ++i) {
      if (i > 0) team += ", ";
      team += unit_name(showdown.final_team[i]);
    }
    add(team);
  }
  return line;
}

std::string showdown_card_description(const ShowdownSummary& showdown,
                                      const LocalTimeText& local_time) {
  std::string text;
  if (!showdown.first_seen_at.empty()) {
    // The separator belongs to the start time, so without one the description begins directly with
    // the result.
    text = "Started " + shown_time(showdown.first_seen_at, local_time) + DOT_SEPARATOR;
  }
  return text + "Result: " + history_result_words(summary_result(showdown));
}

std::string history_count_line(std::int64_t shown, std::int64_t matching, std::int64_t total,
                               bool narrowed) {
  // While a filter or search narrows the list, the number of matches is given and `shown` is not
  // used.
  if (narrowed) return grouped(matching) + " matching of " + grouped(total);
  return grouped(shown) + " of " + grouped(total) + (total == 1 ? " Showdown" : " Showdowns");
}

std::string history_indexing_line(const HistoryIndexState& state) {
  // An empty string is the signal that the index is whole; stats_partial_line tests for it to drop
  // its own sentence.
  if (state.current()) return {};
  return "Indexing your history\u2026 " + grouped(state.indexed) + " of " + grouped(state.total);
}

std::string showdown_list_count(std::int64_t shown, std::int64_t total) {
  // When the list already shows everything there is no count to give, and the empty text says so
  // to the caller.
  if (total <= shown) return {};
  return grouped(shown) + " newest of " + grouped(total);
}

std::string showdown_card_caption(const ShowdownSummary& showdown) {
  return "DAY " + std::to_string(showdown.latest_day) + DOT_SEPARATOR + upper_case(showdown.status);
}

std::string showdown_card_name(const ShowdownSummary& showdown) {
  return "Showdown " + last_characters(showdown.archive_showdown_id, 12);
}

// Both halves are needed: a Showdown still being played is not whole yet, and one that ended with
// gaps is not either.
bool recorded_whole(const ShowdownSummary& showdown) {
  return showdown.ended && showdown.completeness == "complete";
}

SyncView sync_view_not_connected() {
  SyncView view;
  view.state = SyncState::not_connected;
  view.title = "NOT CONNECTED";
  view.title_tone = "white";
  view.detail =
      "Enable private sync to keep sanitized Showdowns in your private DuskLedger library.";
  view.binding = "Binding code appears after this PC is connected.";
  view.binding_code = "";
  view.toggle_text = "ENABLE PRIVATE SYNC";
  view.toggle_fill = "amber";
  view.library_enabled = false;
  return view;
}

// The same card as when not connected, except that library_enabled has no value at all, which is a
// third state beside true and false.
SyncView sync_view_as_built() {
  SyncView view = sync_view_not_connected();
  view.library_enabled.reset();
  return view;
}

SyncView sync_view_connected(const std::string& binding_code, const Json& status,
                             const std::optional<FailingUpload>& failing) {
  SyncView view;
  // Taken once because both branches below use it: "pending" when sync is on and "upload(s)
  // waiting" when it is paused.
  const std::string pending = json_text(status.get("pending"));
  view.binding =
      "Binding code " + binding_code + DOT_SEPARATOR + "keep this code for account recovery";
  view.binding_code = binding_code;
  view.library_enabled = true;
  // Compared with JSON true itself, so any value not equal to it takes the paused branch. That
  // branch sets no problem, so earlier upload errors are not shown while sync is paused.
  if (status.get("enabled") == Json(true)) {
    view.state = SyncState::sync_on;
    view.title = "PRIVATE SYNC ON";
    view.title_tone = "moss";
    const Json& uploaded = status.get("lastUploadedAt");
    view.detail = pending + " pending" + DOT_SEPARATOR + "last sync " +
                  (present_text(uploaded) ? json_text(uploaded) : "waiting for the first sync");
    if (present_text(status.get("lastError")))
      view.detail += std::string(DOT_SEPARATOR) + "retry scheduled";
    // The Part's short mark alone reads like success: the card says it in words too.
    if (present_text(status.get("lastError"))) {
      // Set first from the general last error, then replaced below when a particular failing
      // upload is known, because that one carries the HTTP status and the number of attempts.
      view.problem = upload_problem_view(json_text(status.get("lastError")));
    }
    // lastError follows the most recently uploaded Showdown: a Showdown never
    // uploaded yet fails unseen there. Any failed pending upload is said.
    if (failing) {
      view.problem = failing_upload_view(*failing);
      // Only a known failing upload offers the sync button; a last error alone does not.
      view.offer_sync_now = true;
    }
    view.toggle_text = "PAUSE PRIVATE SYNC";
    view.toggle_fill = "panel_alt";
  } else {
    view.state = SyncState::sync_paused;
    view.title = "PRIVATE SYNC PAUSED";
    view.title_tone = "amber";
    view.detail =
        std::string("Local recording continues") + DOT_SEPARATOR + pending + " upload(s) waiting";
    view.toggle_text = "RESUME PRIVATE SYNC";
    view.toggle_fill = "amber";
  }
  return view;
}

// Gives the plain explanation and, as the technical text, the marker followed by the path.
// health_problem_view finds that marker again inside stored problem details.
ProblemView runner_missing_view(const std::filesystem::path& runner) {
  return {"Battles are not replayed: the replay runner is not installed. It is looked for at " +
              runner.string() +
              " (it comes with the game's tools). Each day's result, wins and lives are still "
              "recorded from the game's saves.",
          REPLAY_RUNNER_NOT_FOUND + runner.string()};
}

ProblemView health_problem_view(const HealthProblem& problem) {
  if (const std::size_t at = problem.detail.find(REPLAY_RUNNER_NOT_FOUND);
      problem.code == "replay-failed" && at != std::string::npos) {
    // Everything after the marker is taken as the runner's path, so the detail has to end with it.
    ProblemView view = runner_missing_view(
        problem.detail.substr(at + std::string(REPLAY_RUNNER_NOT_FOUND).size()));
    // Replaces the technical text with the full stored one, so the code and anything in front of
    // the marker, such as the day, stay visible.
    view.technical = problem.code + ": " + problem.detail;
    return view;
  }
  // "day=3;RuntimeError: ..." names the day first for replays.
  std::string day;
  if (problem.detail.rfind("day=", 0) == 0) {
    // Skips the four characters of "day=" and reads up to the semicolon: in "day=3;RuntimeError:
    // ..." it stands at index 5, so one character is taken. Without a semicolon the length is huge
    // and substr takes the rest of the text.
    day = problem.detail.substr(4, problem.detail.find(';') - 4);
  }
  if (problem.code == "replay-failed") {
    // A replay failure whose detail names no day is still reported, with "?" in its place.
    return {"Battles are not being replayed: the replay of day " + (day.empty() ? "?" : day) +
                " failed. Its battle is kept and can be replayed later.",
            problem.code + ": " + problem.detail};
  }
  // Every code other than "replay-failed" ends up here, so a new kind of problem would be
  // described as a save file problem until it gets a case of its own.
  return {"The game's save files could not be read on the last try. Recording goes on trying.",
          problem.code + ": " + problem.detail};
}

ProblemView upload_problem_view(const std::string& last_error) {
  // The kind is the text before the first colon. With no colon, find gives npos and the whole
  // error is taken as the kind.
  const std::string kind = last_error.substr(0, last_error.find(':'));
  std::string reason = "an upload could not be completed";
  if (kind == "URLError" || kind == "TimeoutError" || kind == "TimeoutExpired") {
    reason = "the DuskLedger service could not be reached";
  } else if (kind == "HTTPError") {
    reason = "the DuskLedger service refused the upload";
  }
  // An unknown kind keeps the general reason set above, and the stored error goes along unchanged
  // as the technical text.
  return {"Uploads are failing: " + reason + ". They are retried automatically.", last_error};
}

namespace {

// The status decides when there is one; comparing an empty optional with a number is simply false.
// The text is then searched as well, because some callers have only the message.
bool refused_device(std::optional<std::int64_t> http_status, const std::string& error) {
  return http_status == 401 || http_status == 403 ||
         error.find("Unauthorized") != std::string::npos ||
         error.find("HTTP Error 401") != std::string::npos ||
         error.find("HTTP Error 403") != std::string::npos;
}

std::string failure_kind_of(const std::string& stored) {
  return stored.substr(0, stored.find(':'));
}

}  // namespace

ProblemView failing_upload_view(const FailingUpload& failing) {
  const std::string kind = failure_kind_of(failing.error);
  std::string text;
  // Must come before the test for any HTTP status. A 401 has a status too, and would otherwise be
  // described as something a retry can cure, when the device has to be connected again.
  if (refused_device(failing.http_status, failing.error)) {
    text =
        "This device is no longer accepted: connect again with FORGET THIS DEVICE, then "
        "ENABLE PRIVATE SYNC. Local Showdowns stay on this PC.";
  } else if (failing.http_status) {
    // Having a status means that the service did answer, so this case comes before the one for a
    // service that stayed silent.
    text = "The service refused the upload (HTTP " + std::to_string(*failing.http_status) +
           "): uploads will be retried. Nothing is lost.";
  } else if (kind_is_a(kind, kind::URLError) || kind_is_a(kind, kind::OSError) ||
             kind == "TimeoutExpired") {
    text =
        "The service did not answer: uploads will be retried. Check the connection; "
        "nothing is lost.";
  } else {
    text = "An upload could not be completed: it will be retried. Nothing is lost.";
  }
  std::string technical = failing.error;
  const std::string separator = DOT_SEPARATOR;
  // The technical line grows only by what is known. A 503 after three tries adds "HTTP 503" and "3
  // failed attempts", then the time of the last one if it was stored.
  if (failing.http_status) technical += separator + "HTTP " + std::to_string(*failing.http_status);
  technical += separator + counted(failing.attempts, "failed attempt", "failed attempts");
  if (!failing.failed_at.empty()) technical += separator + "last at " + failing.failed_at;
  return {text, technical};
}

// Sets no binding code and no toggle text, because the credentials that hold them could not be
// opened; those fields keep the defaults of SyncView.
SyncView sync_view_attention(const std::string& failure_kind) {
  SyncView view;
  view.state = SyncState::needs_attention;
  view.title = "PRIVATE SYNC NEEDS ATTENTION";
  view.title_tone = "coral";
  view.detail = failure_kind + ": credentials could not be opened for this Windows user";
  return view;
}

ToneText update_line_as_built() {
  return {"Updates use the DuskLedger HTTPS release manifest.", "muted"};
}

ToneText update_line_checking() {
  return {"Checking the DuskLedger release manifest\u2026", "cyan"};
}

// Used when the online check gave nothing and the manifest shipped with the program was consulted;
// the status is shown as it was received.
ToneText update_line_bundled(const std::string& status) {
  return {"Online check unavailable. Bundled manifest: " + status + ".", "amber"};
}

ToneText update_line_failed(const std::string& message) {
  return {"Update check failed: " + message, "coral"};
}

VersionView version_view(const std::string& recorder_version, const std::string& release_channel,
                         std::int64_t data_schema_version, std::int64_t archive_schema_version,
                         std::int64_t default_steam_build) {
  // Has two spaces on each side of the dot, so it is its own string and not DOT_SEPARATOR.
  const std::string separator = "  \u00b7  ";
  return {"RECORDER " + recorder_version, upper_case(release_channel) + " CHANNEL",
          "Data schema " + std::to_string(data_schema_version) + separator + "Archive schema " +
              std::to_string(archive_schema_version) + separator + "Steam build " +
              std::to_string(default_steam_build)};
}

// ---- system tray and desktop notifications ---------------------------------------------

namespace {

// Shorter wording than runtime_view gives for the same states. A new state needs a text in both.
std::string tray_status(RuntimeState state) {
  switch (state) {
    case RuntimeState::looking: return "Looking for Quorvel Showdown\u2026";
    case RuntimeState::game_missing: return "Quorvel Showdown not found";
    case RuntimeState::build_unsupported: return "Game update needs Recorder support";
    case RuntimeState::recording: return "Recording your Showdowns";
    case RuntimeState::ready: return "Not recording";
  }
  return {};
}

// The empty card is recognised by its title, taken from latest_view_empty itself, so rewording
// that title needs no change here.
std::string tray_latest(const LatestView& latest) {
  // Before the first Showdown the card's own words say it.
  if (latest.title == latest_view_empty().title) return latest.title;
  return "Latest: " + latest.title + DOT_SEPARATOR + latest.detail;
}

}  // namespace

TrayView tray_view(RuntimeState state, const LatestView& latest, bool starting, bool stopping) {
  TrayView view;
  view.recording = state == RuntimeState::recording;
  view.status = tray_status(state);
  view.latest = tray_latest(latest);
  view.tooltip = "DuskLedger Recorder\n" + view.status + "\n" + view.latest;
  // While the recorder is starting or stopping, the button text tells of that and record_enabled
  // is not assigned, so it keeps the default of TrayView. If both flags are set, starting wins.
  if (starting) {
    view.record_text = "Preparing\u2026";
  } else if (stopping) {
    view.record_text = "Stopping\u2026";
  } else {
    view.record_text = view.recording ? "Stop recording" : "Start recording";
    // The button works only in the two states where there is something to stop or start. With the
    // game missing or its build unsupported it stays visible but disabled.
    view.record_enabled = state == RuntimeState::recording || state == RuntimeState::ready;
  }
  return view;
}

// Does not test the Showdown itself: its last sentence claims that every battle is saved, so the
// caller has to check recorded_whole first.
DesktopNotification recorded_whole_notification(const ShowdownSummary& showdown) {
  std::string text = showdown_card_name(showdown) + DOT_SEPARATOR +
                     counted(showdown.latest_day, "day", "days") + DOT_SEPARATOR +
                     showdown_result_text(showdown);
  if (showdown.wins) text += DOT_SEPARATOR + counted(*showdown.wins, "win", "wins");
  if (showdown.lives) text += DOT_SEPARATOR + counted(*showdown.lives, "life", "lives");
  text += ". Every battle is saved on this PC.";
  return {NotificationKind::recorded_whole, "Showdown recorded whole", text, false};
}

// The hour is part of the fixed wording. Whoever calls this keeps the time and decides when the
// failure has lasted long enough.
DesktopNotification sync_failing_notification(const std::string& last_error) {
  return {NotificationKind::sync_failing, "Private sync has failed for an hour",
          upload_problem_view(last_error).text + " Local recording continues.", true};
}

Notice failure_notice(const Failure& error) {
  Notice notice{error.text(), "coral"};
  // Empty when failure_advice knows no remedy; the error text then stands alone.
  notice.advice = failure_advice(error);
  return notice;
}

std::string failure_advice(const Failure& error) {
  const std::string& message = error.message();
  // rfind with position 0 is a test for "starts with", and the rest of the message is the path.
  // This test runs first so that the specific cause is named before the broader ones below.
  if (message.rfind(REPLAY_RUNNER_NOT_FOUND, 0) == 0) {
    return "Battles are not replayed: the replay runner is not installed. It is looked for at " +
           message.substr(std::string(REPLAY_RUNNER_NOT_FOUND).size()) +
           "; it comes with the game's tools.";
  }
  // There is no HTTP status at hand here, so only the wording of the message can show that the
  // device was refused.
  if (refused_device(std::nullopt, message)) return NO_LONGER_CONNECTED_ADVICE;
  if (error.is(kind::URLError) || error.is(kind::TimeoutError)) return SERVICE_UNREACHABLE_ADVICE;
  if (error.is(kind::PermissionError)) {
    return "Recorder was not allowed to write or open a file there. Check the folder's "
           "permissions; nothing is lost.";
  }
  return {};
}

// The export itself succeeded, so the success text and colour are kept and only the advice
// explains where to find the file.
Notice exported_folder_unopened_notice(const std::string& file_name,
                                       const std::filesystem::path& folder) {
  Notice notice = exported_notice(file_name);
  notice.advice = "The file is written. No file browser could open its folder here: find it in " +
                  folder.string() + ".";
  return notice;
}

Notice export_failed_notice(const Failure& error, const std::filesystem::path& folder) {
  Notice notice = failure_notice(error);
  if (error.is(kind::OSError)) {
    // Replaces whatever failure_notice advised, because only this function knows the target
    // folder. Other kinds of failure keep their general advice.
    notice.advice = "The export could not be written to " + folder.string() +
                    ". Check that this folder can be written and the disk has room, then export "
                    "again; an earlier export stays as it was.";
  }
  return notice;
}

Notice exported_to_notice(const std::filesystem::path& output) {
  Notice notice = exported_notice(output.filename().string());
  notice.advice = "Written to " + output.string() + ".";
  return notice;
}

Notice game_folder_chosen_notice(const std::filesystem::path& folder) {
  return {"Game folder chosen: " + folder.string() + ". Recorder looks there first from now on.",
          "moss"};
}

Notice not_a_game_folder_notice(const std::filesystem::path& folder) {
  return {
      "That folder does not hold Quorvel Showdown: quorvel_showdown.exe and "
      "quorvel_showdown.pck were not both found in " +
          folder.string() + ". Choose the folder that holds them.",
      "amber"};
}

// The four known statuses get fixed sentences, and anything else is reported as a failed upload
// with the error from the result. "remote-deleted" counts as an upload that went through.
Notice sync_now_notice(const Json& result) {
  const std::string status = json_text(result.get("status"));
  if (status == "uploaded" || status == "remote-deleted") {
    return {"Synced now: an upload went through.", "moss"};
  }
  if (status == "idle") return {"Synced now: nothing was waiting to be uploaded.", "moss"};
  if (status == "disabled") return {"Private sync is not on: nothing was uploaded.", "amber"};
  Notice notice{"Synced now: the upload failed again (" + json_text(result.get("error")) +
                    "). It will be retried.",
                "amber"};
  return notice;
}

Notice data_place_notice(const std::filesystem::path& data_dir,
                         const std::optional<std::filesystem::path>& local_app_data,
                         PathRules rules) {
  const std::string prefix = "Records are always stored locally in ";
  // The short form with the variable is used only under Windows path rules, when the variable has
  // a value and the data folder is the default one beneath it. A folder chosen elsewhere is
  // written out in full.
  if (rules == PathRules::windows && local_app_data && !local_app_data->empty() &&
      same_path(data_dir, *local_app_data / "DuskLedger" / "Recorder", rules)) {
    return {prefix + "%LOCALAPPDATA%\\DuskLedger\\Recorder", std::nullopt};
  }
  return {prefix + data_dir.string(), std::nullopt};
}

// Every outcome carries its own colour: a success after a failure must not
// stay in the failure's coral.
Notice recording_stopped_notice() {
  return {"Recording stopped. Existing Showdowns remain safely stored.", "moss"};
}

Notice preparing_notice() {
  return {"Preparing the isolated replay runtime. The original game files are not modified.",
          "muted"};
}

Notice recorder_active_notice(std::int64_t pid) {
  return {std::string("Recorder is active in the background") + DOT_SEPARATOR + "PID " +
              std::to_string(pid),
          "moss"};
}

Notice binding_copied_notice() {
  return {"Binding code copied. Keep it for account recovery.", "moss"};
}

// Amber rather than coral: the request was turned down for the moment, nothing has failed.
Notice another_action_running_notice() {
  return {"Another action is still running. Try again once it has finished.", "amber"};
}

Notice update_line_notice(const ToneText& line) { return {line.text, line.tone}; }

Notice sync_paused_notice() { return {"Private sync paused. Local recording continues.", "amber"}; }

Notice sync_resumed_notice() { return {"Private sync resumed.", "moss"}; }

Notice sync_connected_notice(const std::string& binding_code) {
  return {std::string("Private sync connected") + DOT_SEPARATOR + "binding code " + binding_code,
          "moss"};
}

Notice browser_connected_notice() {
  return {"Browser connected with a one-time private handoff.", "moss"};
}

Notice not_connected_notice() {
  return {"This Recorder is not connected to private sync.", "muted"};
}

Notice device_forgotten_notice() {
  return {"This device was forgotten. Local Showdowns remain on this PC.", "moss"};
}

Notice exported_notice(const std::string& file_name) { return {"Exported " + file_name, "moss"}; }

// Turns the status of an update check into one line. Only "up-to-date" is moss; every other status
// is amber, since it leaves something for the user to know or do.
ToneText update_line(const Json& evaluation) {
  const std::string status = json_text(evaluation.get("status"));
  const std::string latest = json_text(evaluation.get("latestVersion"));
  if (status == "up-to-date") return {"You're up to date.", "moss"};
  if (status == "update-available") return {"Recorder " + latest + " is available.", "amber"};
  if (status == "release-announced") {
    return {"Recorder " + latest + " is announced; installer pending.", "amber"};
  }
  if (status == "development-version") {
    return {"This development build is newer than the public release.", "amber"};
  }
  if (status == "channel-mismatch") {
    return {"The published release uses another update channel.", "amber"};
  }
  // A status without a sentence of its own is shown as it stands, so a new value is visible
  // instead of being lost.
  return {status, "amber"};
}

}  // namespace dl::desktop
