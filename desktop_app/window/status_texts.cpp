#include "desktop_app/window/status_texts.h"

#include <cctype>

namespace dl::desktop {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string json_text(const Json& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_integer()) return value.as_integer().text();
  if (value.is_null()) return {};
  return canonical_json(value);
}

bool present_text(const Json& value) {
  return !value.is_null() && !(value.is_string() && value.as_string().empty());
}

}  // namespace

RuntimeState choose_runtime_state(bool game_found, bool build_supported, bool worker_running) {
  if (!game_found) return RuntimeState::game_missing;
  if (!build_supported) return RuntimeState::build_unsupported;
  if (worker_running) return RuntimeState::recording;
  return RuntimeState::ready;
}

RuntimeView runtime_view(RuntimeState state, const std::string& game_dir,
                         std::optional<std::int64_t> steam_build) {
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
              RecordAction::scan_again};
    case RuntimeState::build_unsupported:
      return {state,
              "coral",
              "GAME UPDATE NEEDS RECORDER SUPPORT",
              "Found " + game_dir + ", but its build hashes are not supported yet.",
              "CHECK UPDATES",
              "coral",
              RecordAction::check_updates};
    case RuntimeState::recording:
      return {state,
              "moss",
              "YOUR SHOWDOWNS ARE BEING RECORDED",
              "Connected to Steam build " + build + ". Play normally.",
              "STOP RECORDING",
              "moss",
              RecordAction::toggle_recording};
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

std::string latest_detail(const ShowdownSummary& showdown) {
  return title_case(showdown.status) + DOT_SEPARATOR +
         last_characters(showdown.archive_showdown_id, 12);
}

std::string showdown_card_caption(const ShowdownSummary& showdown) {
  return "DAY " + std::to_string(showdown.latest_day) + DOT_SEPARATOR + upper_case(showdown.status);
}

std::string showdown_card_name(const ShowdownSummary& showdown) {
  return "Showdown " + last_characters(showdown.archive_showdown_id, 12);
}

SyncView sync_view_not_connected() {
  SyncView view;
  view.state = SyncState::not_connected;
  view.title = "NOT CONNECTED";
  view.title_tone = "white";
  view.detail =
      "Enable private sync to keep sanitized Showdowns in your private DuskLedger library.";
  view.binding = "Binding code appears after this PC is connected.";
  view.toggle_text = "ENABLE PRIVATE SYNC";
  view.toggle_fill = "amber";
  view.library_enabled = false;
  return view;
}

SyncView sync_view_connected(const std::string& binding_code, const Json& status) {
  SyncView view;
  const std::string pending = json_text(status.get("pending"));
  view.binding =
      "Binding code " + binding_code + DOT_SEPARATOR + "keep this code for account recovery";
  view.library_enabled = true;
  if (status.get("enabled") == Json(true)) {
    view.state = SyncState::sync_on;
    view.title = "PRIVATE SYNC ON";
    view.title_tone = "moss";
    const Json& uploaded = status.get("lastUploadedAt");
    view.detail = pending + " pending" + DOT_SEPARATOR + "last sync " +
                  (present_text(uploaded) ? json_text(uploaded) : "waiting for the first sync");
    if (present_text(status.get("lastError")))
      view.detail += std::string(DOT_SEPARATOR) + "retry scheduled";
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

SyncView sync_view_attention(const std::string& failure_kind) {
  SyncView view;
  view.state = SyncState::needs_attention;
  view.title = "PRIVATE SYNC NEEDS ATTENTION";
  view.title_tone = "coral";
  view.detail = failure_kind + ": credentials could not be opened for this Windows user";
  return view;
}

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
  return {status, "amber"};
}

}  // namespace dl::desktop
