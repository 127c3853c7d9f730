// What the window's cards and lines say in each state: plain functions from
// the facts (game found, build supported, worker running, journal rows, sync
// status, update evaluation) to texts and colour roles. No toolkit here, so the
// texts are checked without a window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "desktop_app/discovery.h"
#include "failure/failure.h"
#include "journal/history_index.h"
#include "journal/sync_state.h"

namespace dl::desktop {

// " · ": a blank, U+00B7 and a blank.
inline constexpr const char* DOT_SEPARATOR = " \u00b7 ";

// ---- status card --------------------------------------------------------------

enum class RuntimeState { looking, game_missing, build_unsupported, recording, ready };

// What the record button does in a state.
enum class RecordAction { toggle_recording, scan_again, check_updates };

// A failure the player should know about, in their words, with the stored
// technical text beside it (shown as the tooltip).
struct ProblemView {
  std::string text;
  std::string technical;
};

struct RuntimeView {
  RuntimeState state = RuntimeState::looking;
  std::string dot_tone;     // colour role of status_dot
  std::string title;        // status_title
  std::string detail;       // status_detail
  std::string button_text;  // record_button
  std::string button_fill;  // fill role of record_button (it decides the text colour)
  RecordAction action = RecordAction::toggle_recording;
  // What goes wrong while recording (the health log's latest error); nothing: all is well.
  std::optional<ProblemView> problem;
  // CHOOSE GAME FOLDER… beside the button: no game found, or one the recorder
  // does not support (the player may keep another copy elsewhere).
  bool offer_choose_folder = false;
};

inline constexpr const char* CHOOSE_GAME_FOLDER_TEXT = "CHOOSE GAME FOLDER\u2026";
inline constexpr const char* CHOOSE_GAME_FOLDER_TITLE = "Choose the Quorvel Showdown folder";

// The newest entry of the health log's replay or capture family, when it is
// an error: the code ("replay-failed", "capture-failed") and its stored detail.
struct HealthProblem {
  std::string code;
  std::string detail;
};
// The status card's problem line for a health error.
ProblemView health_problem_view(const HealthProblem& problem);
// The status card's problem line while no replay runner is installed where
// it is looked for (`runner`): battles are recorded but not replayed.
ProblemView runner_missing_view(const std::filesystem::path& runner);
// The sync card's problem line for the last upload's stored error ("<kind>: <message>").
ProblemView upload_problem_view(const std::string& last_error);
// The sync card's problem line for a pending upload that failed: the reason
// in plain words and what to do; the stored failure, the service's answer and
// the attempts (with the raw UTC time) as the technical text.
ProblemView failing_upload_view(const FailingUpload& failing);

// The state a refresh chooses, first matching row first: no game folder,
// a build that is missing or unsupported, a running worker, else ready.
// `worker_running` is looked at only for a found, supported game.
RuntimeState choose_runtime_state(bool game_found, bool build_supported, bool worker_running);

// The card of a state. `game_dir` is the game folder's full path (used by the
// unsupported state), `steam_build` the recognised build (recording, ready).
RuntimeView runtime_view(RuntimeState state, const std::string& game_dir = {},
                         std::optional<std::int64_t> steam_build = {});

// ---- latest Showdown card and the Showdown list -----------------------------

// Each word's first letter upper case, the rest lower case; a word starts
// after any character that is not a letter ("waiting-for-post-battle" gives
// "Waiting-For-Post-Battle").
std::string title_case(const std::string& text);
std::string upper_case(const std::string& text);
// The last `count` characters, or the whole text when it is shorter.
std::string last_characters(const std::string& text, std::size_t count);

struct ShowdownSummary {
  std::string archive_showdown_id;
  std::string status;
  std::int64_t latest_day = 0;
  std::string first_seen_at;  // UTC text, as stored
  bool ended = false;         // a terminal record closed it
  std::string outcome;        // the terminal result: "victory", "defeat" or "unknown"
  // Wins and lives at the end, or after the latest battle seen; nothing when unknown.
  std::optional<std::int64_t> wins;
  std::optional<std::int64_t> lives;
  // The terminal record's capture account, "complete" or "partial"; empty
  // while no terminal record closed the Showdown.
  std::string completeness;
  // From the history index (nothing or empty where it does not know them):
  // when the terminal record was stored, the trainer, the final team's unit ids.
  std::optional<std::string> ended_at;
  std::optional<std::string> trainer_id;
  std::vector<std::string> final_team;
};

// Ended with a complete capture account: every battle day from the first
// captured one to the last has its board, its result and its battle recap.
bool recorded_whole(const ShowdownSummary& showdown);

// A stored UTC time as the player's local date and time ("2026-03-01 19:04").
// The window gives the desktop's own zone; tests give a fixed one.
using LocalTimeText = std::function<std::string(const std::string& utc_text)>;
// The plain fallback without a desktop: "2026-03-01 18:04 UTC"; a text that
// is not a stored time comes back as it is.
std::string utc_time_text(const std::string& utc_text);

// 1,240: a count with thousands separated, as the page and the lines show it.
std::string grouped(std::int64_t value);
// "1 win" / "2 wins", "1 life" / "3 lives", "1 day" / "4 days".
std::string counted(std::int64_t count, const std::string& one, const std::string& many);

// The line under a Showdown's card texts: started (local), days played,
// result, wins and lives: "Started 2026-03-01 19:04 · 4 days · Won · 10 wins · 2 lives".
std::string showdown_card_line(const ShowdownSummary& showdown, const LocalTimeText& local_time);
// "Won", "Lost", "Ended" (a terminal record without a known result) or "In progress".
std::string showdown_result_text(const ShowdownSummary& showdown);
// Over the list when it shows fewer than there are: "20 newest of 143"; else empty.
std::string showdown_list_count(std::int64_t shown, std::int64_t total);

// ---- the history over the list -------------------------------------------------

// How the Showdown ended, from what the summary holds (as the index decides it).
HistoryResult summary_result(const ShowdownSummary& showdown);
// The result in words: "won", "lost", "in progress", "unknown".
std::string history_result_words(HistoryResult result);
// A span of time as the cards say it: "under a minute", "14 min", "5 h 12 min", "2 days 3 h".
std::string duration_text(std::int64_t seconds);
// A trainer as shown: their id with "_" as a blank, each word capitalised.
std::string trainer_name(const std::string& trainer_id);
// The card's line of the history's facts, beside the line above: the trainer,
// when it ended and how long it took, the result in words, the final team:
// "Trainer Wren · Ended 2026-03-04 21:10 after 2 days 3 h · Result: won · Team: Emberfox,
// Tidecrab".
std::string showdown_card_facts(const ShowdownSummary& showdown, const LocalTimeText& local_time);
// What a screen reader says of a card beside its name: its date and result,
// "Started 2026-03-01 19:04 · Result: won".
std::string showdown_card_description(const ShowdownSummary& showdown,
                                      const LocalTimeText& local_time);
// The count line over the list: "20 of 2,000 Showdowns" for the plain list
// (the Showdowns shown), "37 matching of 2,000" with a search or a filter.
std::string history_count_line(std::int64_t shown, std::int64_t matching, std::int64_t total,
                               bool narrowed);
// While the index is being built: "Indexing your history… 1,240 of 10,000"; empty once current.
std::string history_indexing_line(const HistoryIndexState& state);

inline constexpr const char* SEARCH_SHOWDOWNS_NAME = "Search Showdowns";
inline constexpr const char* SEARCH_SHOWDOWNS_HINT = "Search by Showdown id, trainer or unit";
inline constexpr const char* SHOW_MORE_TEXT = "SHOW MORE";
inline constexpr const char* NO_MATCHING_SHOWDOWNS_TEXT =
    "No Showdown matches. Clear the search or the filters to see them all.";
// The filters' names (as the screen reader says them) and their choices, in order.
inline constexpr const char* RESULT_FILTER_NAME = "Result";
inline constexpr const char* PERIOD_FILTER_NAME = "Period";
inline constexpr const char* TRAINER_FILTER_NAME = "Trainer";
inline constexpr const char* SORT_NAME = "Sort";
inline constexpr const char* ANY_RESULT_TEXT = "Any result";
inline constexpr const char* ANY_TRAINER_TEXT = "Any trainer";
// "Won", "Lost", "In progress", "Unknown"
std::string result_choice_text(HistoryResult result);
// "Newest first", "Oldest first", "Most wins", "Most days"
std::string sort_choice_text(HistorySort sort);
// The periods of the filter, in the player's local time.
enum class HistoryPeriod { all, today, this_week, this_month, this_year };
inline constexpr HistoryPeriod HISTORY_PERIODS[] = {
    HistoryPeriod::all, HistoryPeriod::today, HistoryPeriod::this_week, HistoryPeriod::this_month,
    HistoryPeriod::this_year};
// "All time", "Today", "This week", "This month", "This year"
std::string period_choice_text(HistoryPeriod period);

// "Day 4 · 2 battles saved"
std::string latest_title(const ShowdownSummary& showdown, std::int64_t battle_count);
// "Complete · 0123456789ab"
std::string latest_detail(const ShowdownSummary& showdown);
// "DAY 4 · COMPLETE"
std::string showdown_card_caption(const ShowdownSummary& showdown);
// "Showdown 0123456789ab"
std::string showdown_card_name(const ShowdownSummary& showdown);

inline constexpr const char* NO_SHOWDOWNS_TEXT =
    "No local Showdowns yet. Start recording, then play normally.";

struct LatestView {
  std::string title;   // latest_title
  std::string detail;  // latest_detail
  std::string line;    // showdown_card_line; empty without a Showdown
};
// The card before any Showdown is in the journal (also as built).
LatestView latest_view_empty();
// The card of the newest Showdown and its number of battle summaries.
LatestView latest_view(const ShowdownSummary& newest, std::int64_t battle_count,
                       const LocalTimeText& local_time = utc_time_text);

// ---- private sync card --------------------------------------------------------

enum class SyncState { not_connected, sync_on, sync_paused, needs_attention };

struct SyncView {
  SyncState state = SyncState::not_connected;
  std::string title;
  std::string title_tone;
  std::string detail;
  // Nothing: the element keeps what it shows (the attention state).
  std::optional<std::string> binding;
  // The bare binding code, for the COPY button; empty: nothing to copy.
  std::optional<std::string> binding_code;
  std::optional<std::string> toggle_text;
  std::optional<std::string> toggle_fill;
  std::optional<bool> library_enabled;
  // Uploads are failing (Sync on or paused with a stored error); nothing: they are not.
  std::optional<ProblemView> problem;
  // SYNC NOW is offered: a pending upload has failed and sync is on.
  bool offer_sync_now = false;
};

inline constexpr const char* SYNC_NOW_TEXT = "SYNC NOW";
inline constexpr const char* SYNCING_TEXT = "SYNCING\u2026";

// The card without credentials.
SyncView sync_view_not_connected();
// The card as built: not connected, with its library button left as it is
// (enabled) until the first refresh.
SyncView sync_view_as_built();
// The card of a loaded credential's binding code and the journal's sync status
// ({enabled, pending, lastUploadedAt, lastError}), and the pending upload that
// failed last, if any (its line replaces the one of `lastError`).
SyncView sync_view_connected(const std::string& binding_code, const Json& status,
                             const std::optional<FailingUpload>& failing = std::nullopt);
// The card when the credentials or the sync status could not be read.
SyncView sync_view_attention(const std::string& failure_kind);

// ---- update line and the version card ------------------------------------------------

struct ToneText {
  std::string text;
  std::string tone;
};

// The line as built, before any check.
ToneText update_line_as_built();
// While a check runs.
ToneText update_line_checking();
// The Settings view's update line for an update evaluation's status and latest version.
ToneText update_line(const Json& evaluation);
// The online check failed and the packaged manifest evaluated to `status`.
ToneText update_line_bundled(const std::string& status);
// The online check and the packaged manifest both failed; `message` is the
// online failure's message (without its kind).
ToneText update_line_failed(const std::string& message);

struct VersionView {
  std::string version;  // "RECORDER 0.1.0"
  std::string channel;  // "ALPHA CHANNEL"
  std::string details;  // "Data schema 3  ·  Archive schema 2  ·  Steam build 20251201"
};
VersionView version_view(const std::string& recorder_version, const std::string& release_channel,
                         std::int64_t data_schema_version, std::int64_t archive_schema_version,
                         std::int64_t default_steam_build);

// ---- system tray and desktop notifications ---------------------------------------------

// What the tray icon and its menu show. The same facts as the status card and
// the latest card, in the words of a small menu.
struct TrayView {
  bool recording = false;   // the icon's mark: recording on or off
  std::string status;       // the menu's first line: "Recording your Showdowns"
  std::string latest;       // the menu's second line: the latest Showdown
  std::string tooltip;      // over the icon: the name, the status and the latest Showdown
  std::string record_text;  // "Start recording", "Stop recording", or what runs
  bool record_enabled = false;
};

// The tray of a runtime state and the latest card's view. `starting` and
// `stopping`: a start or a stop of the watch worker is under way. Only the
// Ready and Recording states offer the record item, as only there the record
// button starts or stops recording.
TrayView tray_view(RuntimeState state, const LatestView& latest, bool starting = false,
                   bool stopping = false);

// The tray menu's fixed items.
inline constexpr const char* TRAY_OPEN_TEXT = "Open DuskLedger Recorder";
inline constexpr const char* TRAY_QUIT_TEXT = "Quit";

enum class NotificationKind { recorded_whole, sync_failing };

// One desktop notification: a title, a text and whether it warns.
struct DesktopNotification {
  NotificationKind kind = NotificationKind::recorded_whole;
  std::string title;
  std::string text;
  bool warning = false;
};

// A Showdown that ended recorded whole.
DesktopNotification recorded_whole_notification(const ShowdownSummary& showdown);
// Uploads have failed for an hour; `last_error` is the stored failure
// ("<kind>: <message>"), said in the player's words as the sync card says it.
DesktopNotification sync_failing_notification(const std::string& last_error);

// The Settings view's switch for the notifications.
inline constexpr const char* NOTIFICATIONS_CAPTION = "DESKTOP NOTIFICATIONS";
inline constexpr const char* NOTIFICATIONS_SWITCH_TEXT =
    "Notify me when a Showdown has been recorded whole or private sync has failed for an hour";

// ---- notice line ------------------------------------------------------------------

// The views, where a message is shown besides the Overview's notice line.
enum class ViewPlace { overview, showdowns, settings };

// A text for the notice line; without a tone the line keeps its colour.
// `place` is the view whose action it answers: the message is shown there as
// well as on the Overview's line.
struct Notice {
  std::string text;
  std::optional<std::string> tone;
  ViewPlace place = ViewPlace::overview;
  // What happened and what to do, in plain words, said under the line
  // (the line itself keeps its text); empty: nothing to add.
  std::string advice;
};

// "<kind>: <message>" in coral, with plain words beside where the failure is
// one the player can do something about (failure_advice).
Notice failure_notice(const Failure& error);
// The plain words for a failure: the service out of reach, this PC no longer
// accepted, a folder that cannot be written, the replay runner missing;
// empty for any other failure.
std::string failure_advice(const Failure& error);

inline constexpr const char* SERVICE_UNREACHABLE_ADVICE =
    "The service could not be reached. Check the connection; nothing is lost.";
inline constexpr const char* NO_LONGER_CONNECTED_ADVICE =
    "This PC is no longer connected: ENABLE PRIVATE SYNC to connect again.";

// An export that was written, but whose folder the file browser could not
// open: the success said first, the folder problem apart, as advice.
Notice exported_folder_unopened_notice(const std::string& file_name,
                                       const std::filesystem::path& folder);
// An export that failed: the failure as show_error says it; where it is the
// exports folder that cannot be written, the folder named and what to do.
Notice export_failed_notice(const Failure& error, const std::filesystem::path& folder);
// An archive written where the player chose (EXPORT AS…): the same line as
// the usual export, and the whole place it went under it.
Notice exported_to_notice(const std::filesystem::path& output);
// A folder the player chose: it holds the game (and its build), or not.
Notice game_folder_chosen_notice(const std::filesystem::path& folder);
Notice not_a_game_folder_notice(const std::filesystem::path& folder);
// SYNC NOW's answers: the attempt's result object of one upload.
Notice sync_now_notice(const Json& result);
// The first notice: where records are kept. Where the data directory is the
// usual Windows place under `local_app_data` (the LOCALAPPDATA the shell
// read), it is said the way Windows users know it; elsewhere the real place.
Notice data_place_notice(const std::filesystem::path& data_dir,
                         const std::optional<std::filesystem::path>& local_app_data,
                         PathRules rules);

Notice recording_stopped_notice();
Notice preparing_notice();
Notice recorder_active_notice(std::int64_t pid);
Notice sync_paused_notice();
Notice sync_resumed_notice();
Notice sync_connected_notice(const std::string& binding_code);
Notice browser_connected_notice();
Notice not_connected_notice();
Notice device_forgotten_notice();
Notice exported_notice(const std::string& file_name);
// The binding code went to the clipboard.
Notice binding_copied_notice();
// A press of a guarded button while another long action runs.
Notice another_action_running_notice();
// The update line's answer as a notice, for a check started from the Overview.
Notice update_line_notice(const ToneText& line);

// Failure messages of the window's own rules (RuntimeError).
inline constexpr const char* SUPPORTED_INSTALLATION_REQUIRED =
    "A supported Quorvel Showdown installation is required";
inline constexpr const char* ENABLE_SYNC_FIRST = "Enable private sync before opening My Showdowns";
inline constexpr const char* REVOCATION_REFUSED =
    "The device could not be revoked; credentials were kept so you can retry";

// EXPORT AS…: the button beside EXPORT ARCHIVE, the save dialog's title and
// the kind of file it offers.
inline constexpr const char* EXPORT_AS_TEXT = "EXPORT AS\u2026";
inline constexpr const char* EXPORT_AS_TITLE = "Export the archive as";
inline constexpr const char* EXPORT_AS_FILTER = "DuskLedger archives (*.duskledger.json)";

// Button texts while an action runs, and the library button's own.
inline constexpr const char* PREPARING_TEXT = "PREPARING\u2026";
inline constexpr const char* CONNECTING_TEXT = "CONNECTING\u2026";
inline constexpr const char* CONNECTING_BROWSER_TEXT = "CONNECTING BROWSER\u2026";
inline constexpr const char* OPEN_LIBRARY_TEXT = "OPEN MY SHOWDOWNS";

// The yes/no questions of "FORGET THIS DEVICE".
inline constexpr const char* FORGET_TITLE = "Forget this device";
inline constexpr const char* FORGET_QUESTION =
    "Revoke this Recorder's upload access? Local Showdowns will not be deleted.";
inline constexpr const char* FORGET_UNREADABLE_QUESTION =
    "The private sync credentials on this PC cannot be opened for this Windows user, so the "
    "device cannot be revoked from here. Remove them from this PC? Local Showdowns will not "
    "be deleted.";

}  // namespace dl::desktop
