// What the window's cards and lines say in each state: plain functions from
// the facts (game found, build supported, worker running, journal rows, sync
// status, update evaluation) to texts and colour roles. No toolkit here, so the
// texts are checked without a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace dl::desktop {

// " · ": a blank, U+00B7 and a blank.
inline constexpr const char* DOT_SEPARATOR = " \u00b7 ";

// ---- status card --------------------------------------------------------------

enum class RuntimeState { looking, game_missing, build_unsupported, recording, ready };

// What the record button does in a state.
enum class RecordAction { toggle_recording, scan_again, check_updates };

struct RuntimeView {
  RuntimeState state = RuntimeState::looking;
  std::string dot_tone;     // colour role of status_dot
  std::string title;        // status_title
  std::string detail;       // status_detail
  std::string button_text;  // record_button
  std::string button_fill;  // fill role of record_button (it decides the text colour)
  RecordAction action = RecordAction::toggle_recording;
};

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
};

// "Day 4 · 2 battles saved"
std::string latest_title(const ShowdownSummary& showdown, std::int64_t battle_count);
// "Complete · 0123456789ab"
std::string latest_detail(const ShowdownSummary& showdown);
// "DAY 4 · COMPLETE"
std::string showdown_card_caption(const ShowdownSummary& showdown);
// "Showdown 0123456789ab"
std::string showdown_card_name(const ShowdownSummary& showdown);

inline constexpr const char* NO_LATEST_TITLE = "No Showdown captured yet";
inline constexpr const char* NO_LATEST_DETAIL = "The first completed battle will appear here.";
inline constexpr const char* NO_SHOWDOWNS_TEXT =
    "No local Showdowns yet. Start recording, then play normally.";

// ---- private sync card --------------------------------------------------------

enum class SyncState { not_connected, sync_on, sync_paused, needs_attention };

struct SyncView {
  SyncState state = SyncState::not_connected;
  std::string title;
  std::string title_tone;
  std::string detail;
  // Nothing: the element keeps what it shows (the attention state).
  std::optional<std::string> binding;
  std::optional<std::string> toggle_text;
  std::optional<std::string> toggle_fill;
  std::optional<bool> library_enabled;
};

// The card without credentials.
SyncView sync_view_not_connected();
// The card of a loaded credential's binding code and the journal's sync status
// ({enabled, pending, lastUploadedAt, lastError}).
SyncView sync_view_connected(const std::string& binding_code, const Json& status);
// The card when the credentials or the sync status could not be read.
SyncView sync_view_attention(const std::string& failure_kind);

// ---- update line ------------------------------------------------------------------

struct ToneText {
  std::string text;
  std::string tone;
};

// The Settings view's update line for an update evaluation's status and latest version.
ToneText update_line(const Json& evaluation);

}  // namespace dl::desktop
