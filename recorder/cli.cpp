/*
 * Turns the recorder's argument list into one command's run and a process exit status. Parsing
 * fills a CommandLine from text options and configured defaults; the run step then completes the
 * same object in place, resolving paths and choosing the journal file, before small builders copy
 * it into the option structs that the command functions take. Those builders dereference optional
 * paths, so they may run only after the checks for their command. Results go to standard output as
 * JSON, while the two stop types and other exceptions travel up to the entry function, which
 * prints them on standard error and picks the status.
 */
#include "recorder/cli.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iostream>
#include <map>
#include <sstream>

#include "capture/game_build.h"
#include "capture/observe.h"
#include "capture/terminal.h"
#include "common/command_line.h"
#include "common/paths.h"
#include "failure/failure.h"
#include "journal/data_layout.h"
#include "journal/journal.h"
#include "recorder/config.h"
#include "recorder/history_command.h"
#include "recorder/stats_command.h"
#include "recorder/status.h"
#include "recorder/watch.h"
#include "replay/replay.h"
#include "update_check/update_check.h"

namespace dl {
namespace po = boost::program_options;
namespace {

constexpr const char* PROGRAM = "recorder";

// A malformed command line: usage and the message, exit status 2.
using cli::UsageError;
// A validation stop: the message alone, exit status 1.
struct ValidationStop {
  std::string message;
};

// Both the parser and the help text take their options from this table, so an entry added here is
// accepted and listed at once. It has no effect on a command until parse_command_line also copies
// its value into the CommandLine.
po::options_description visible_options() {
  po::options_description options("options");
  // Every value is taken as text and converted here, so that a repeated option
  // keeps its last value and the conversions fail the way the command line should.
  options.add_options()("help,h", "show this help message and exit")(
      "userdata-dir", po::value<std::string>()->value_name("USERDATA_DIR"),
      "game userdata directory holding accounts/*/run_save.json (observe, watch, finalize)")(
      "data-dir", po::value<std::string>()->value_name("DATA_DIR"),
      "data directory (every command except version and check-update)")(
      "db", po::value<std::string>()->value_name("DB"),
      "journal database file (default: recorder.sqlite3 in the data directory)")(
      "game-dir", po::value<std::string>()->value_name("GAME_DIR"),
      "game installation folder (observe, watch)")(
      "isolated-game-dir", po::value<std::string>()->value_name("ISOLATED_GAME_DIR"),
      "isolated copy of the game for the replay runner (process; watch passes it on)")(
      "native-lib-dir", po::value<std::string>()->value_name("NATIVE_LIB_DIR"),
      "native libraries for the replay runner (process; watch passes it on)")(
      "steam-build", po::value<std::string>()->value_name("STEAM_BUILD"),
      "claimed game build (default: the default supported build)")(
      "exe-sha256", po::value<std::string>()->value_name("EXE_SHA256"),
      "expected digest of the game executable")("pack-sha256",
                                                po::value<std::string>()->value_name("PACK_SHA256"),
                                                "expected digest of the game pack")(
      "interval", po::value<std::string>()->value_name("INTERVAL"),
      "watch: pause after every pass in seconds (default 0.25)")(
      "replay-timeout", po::value<std::string>()->value_name("REPLAY_TIMEOUT"),
      "replay time limit in seconds (default 75.0)")(
      "retry-failed", po::bool_switch(), "process: failed replay jobs are eligible too")(
      "terminal-json", po::value<std::string>()->value_name("TERMINAL_JSON"),
      "finalize: terminal recovery from this file")(
      "manifest-url", po::value<std::string>()->value_name("MANIFEST_URL"),
      "check-update: release manifest address")(
      "update-timeout", po::value<std::string>()->value_name("UPDATE_TIMEOUT"),
      "check-update time limit in seconds (default 8.0)")(
      "sync-timeout", po::value<std::string>()->value_name("SYNC_TIMEOUT"),
      "sync time limit in seconds (default 8.0)")(
      "search", po::value<std::string>()->value_name("TEXT"),
      "history, stats: a Showdown id (whole or its last 12 characters), a trainer or a unit")(
      "result", po::value<std::string>()->value_name("RESULT"),
      "history, stats: won, lost, in-progress or unknown")(
      "since", po::value<std::string>()->value_name("DATE"),
      "history, stats: first seen on or after this UTC day (YYYY-MM-DD) or UTC time")(
      "until", po::value<std::string>()->value_name("DATE"),
      "history, stats: first seen up to this UTC day, inclusive, or before this UTC time")(
      "trainer", po::value<std::string>()->value_name("ID"),
      "history, stats: this trainer's Showdowns")(
      "sort", po::value<std::string>()->value_name("SORT"),
      "history: newest (default), oldest, wins or days")(
      "limit", po::value<std::string>()->value_name("N"),
      "history: Showdowns per page, 1 to 1000 (default 20)")(
      "after", po::value<std::string>()->value_name("CURSOR"),
      "history: the page after this one (the `next` of the page before)");
  return options;
}

std::string command_choices() {
  std::string text = "{";
  for (const char* command : RECORDER_COMMANDS) {
    // The opening brace already counts as one character, so a size above 1 means that a command
    // has been written and a comma is due. Two commands a and b give {a,b}, with no comma after
    // the brace.
    if (text.size() > 1) text += ",";
    text += command;
  }
  return text + "}";
}

std::string usage_line() {
  return std::string("usage: ") + PROGRAM + " [-h] [options] " + command_choices();
}

std::string help_text() {
  std::ostringstream out;
  out << usage_line() << "\n\npositional arguments:\n  " << command_choices() << "\n\n"
      << visible_options();
  return out.str();
}

std::string strip(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\n\r\f\v");
  // Text that is empty or all blanks ends here; without this return, substr would be called with
  // npos as its start and throw. For "  42 " begin is 2 and end is 3, so 3 - 2 + 1 = 2 characters
  // are kept.
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

// from_chars accepts neither leading blanks nor a plus sign, so both are removed first: " +20 " is
// read as 20. The message quotes the raw text, so the user sees exactly what was typed.
std::int64_t parse_integer_option(const std::string& name, const std::string& raw) {
  std::string text = strip(raw);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses text that only begins with a number: for "12x" from_chars succeeds but
  // stops at the x. A value too large for 64 bits sets the error code and is refused in the same
  // way, never cut down.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw UsageError{"argument --" + name + ": invalid int value: '" + raw + "'"};
  }
  return value;
}

// Follows the same steps as parse_integer_option. from_chars ignores the locale, so the decimal
// separator is a dot on every system, and exponents are read too: "0.25" and "2.5e-1" give the
// same value. No range is checked here.
double parse_number_option(const std::string& name, const std::string& raw) {
  std::string text = strip(raw);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw UsageError{"argument --" + name + ": invalid float value: '" + raw + "'"};
  }
  return value;
}

CommandLine parse_command_line(const std::vector<std::string>& args, bool& wants_help,
                               const RecorderConfig& config) {
  const cli::ParsedLine parsed = cli::parse_line(args, visible_options());
  // Help is looked for before the command, so that --help works alone or beside an unknown
  // command. The caller must test wants_help first, because the CommandLine returned here is
  // empty.
  if (parsed.has("help")) {
    wants_help = true;
    return {};
  }
  if (parsed.positionals.empty()) {
    throw UsageError{"the following arguments are required: command"};
  }
  const std::string& command = parsed.positionals.front();
  if (std::find(std::begin(RECORDER_COMMANDS), std::end(RECORDER_COMMANDS), command) ==
      std::end(RECORDER_COMMANDS)) {
    throw UsageError{"argument command: invalid choice: '" + command + "' (choose from " +
                     command_choices() + ")"};
  }
  cli::refuse_extra_positionals(parsed, 1);
  const bool retry_failed = parsed.has("retry-failed");
  const std::map<std::string, std::string>& values = parsed.values;

  // Keeps an option that was not given (nullopt) apart from one whose stored value is empty text.
  // The defaults below apply only to the first case.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  auto path = [&](const char* name) -> std::optional<std::filesystem::path> {
    if (auto value = text(name)) return std::filesystem::path(*value);
    return std::nullopt;
  };
  auto number = [&](const char* name, double fallback) {
    auto value = text(name);
    return value ? parse_number_option(name, *value) : fallback;
  };

  CommandLine line;
  line.command = command;
  line.userdata_dir = path("userdata-dir");
  line.data_dir = path("data-dir");
  line.db = path("db");
  line.game_dir = path("game-dir");
  line.isolated_game_dir = path("isolated-game-dir");
  line.native_lib_dir = path("native-lib-dir");
  // These four numbers are converted whatever the command is, so a malformed --interval stops even
  // `version` with a usage error.
  line.interval = number("interval", DEFAULT_WATCH_INTERVAL);
  line.replay_timeout = number("replay-timeout", DEFAULT_REPLAY_TIMEOUT);
  line.update_timeout = number("update-timeout", DEFAULT_UPDATE_TIMEOUT);
  line.sync_timeout = number("sync-timeout", DEFAULT_SYNC_TIMEOUT);
  line.retry_failed = retry_failed;
  line.terminal_json = path("terminal-json");
  if (auto value = text("steam-build"))
    line.steam_build = parse_integer_option("steam-build", *value);
  // Defaults from the default build are taken only when needed: an entry that lacks a
  // member fails where it is used.
  if (!text("steam-build")) line.steam_build = config.default_build().steam_build();
  // The conditional operator evaluates only the branch it takes, so default_build() is not called
  // for a digest that was given; value_or would call it every time. Each of the three build values
  // falls back on its own: with --steam-build alone, both digests still come from the default
  // build, and run_command later checks the three together.
  line.exe_sha256 =
      text("exe-sha256") ? *text("exe-sha256") : config.default_build().executable_sha256();
  line.pack_sha256 =
      text("pack-sha256") ? *text("pack-sha256") : config.default_build().pack_sha256();
  line.manifest_url = text("manifest-url") ? *text("manifest-url") : config.update_manifest_url;
  HistoryOptionTexts history;
  history.search = text("search");
  history.result = text("result");
  history.since = text("since");
  history.until = text("until");
  history.trainer = text("trainer");
  history.sort = text("sort");
  if (auto value = text("limit")) history.limit = parse_integer_option("limit", *value);
  history.after = text("after");
  // The filter texts are interpreted only for `history` and `stats`. For other commands they are
  // ignored, except --limit, which has already been converted above and can fail there.
  if (command == "history") line.history = history_query(history);
  if (command == "stats") {
    // The figures follow the list's filters; a page's options mean nothing here.
    for (const char* option : {"sort", "limit", "after"}) {
      // This refusal comes after the conversion of --limit, so `stats --limit 5` is told that the
      // option is not allowed, while `stats --limit x` is told that the integer is invalid.
      if (text(option)) {
        throw UsageError{std::string("argument --") + option + ": not allowed with stats"};
      }
    }
    line.history = history_query(history);
  }
  return line;
}

void print_result(const Json& value) {
  std::cout << indented_json(value) << "\n";
  std::cout.flush();
}

// Reached in two cases: `sync` when no upload function was supplied, and a command that is listed
// in RECORDER_COMMANDS but has no branch in run_command.
[[noreturn]] void not_available(const std::string& command) {
  throw Failure(kind::RuntimeError, command + " is not available in this build");
}

// Shared by `observe` and, through watch_options, by `watch`. run_command has already required and
// resolved both folders for these commands, so the empty-path fallbacks are not used on those
// routes. line.database must be set before the call.
ObserveArgs observe_args(const CommandLine& line, const RecorderConfig& config) {
  ObserveArgs args;
  args.userdata_dir = line.userdata_dir.value_or(std::filesystem::path());
  args.data_dir = line.data_dir.value_or(std::filesystem::path());
  args.database = line.database;
  args.steam_build = line.steam_build;
  args.exe_sha256 = line.exe_sha256;
  args.pack_sha256 = line.pack_sha256;
  args.meta = journal_meta(config);
  return args;
}

// Dereferences data_dir without a test, which holds because run_command stops earlier when it is
// absent. The braces fill TerminalArgs by position, so the order here must match the order of its
// members.
TerminalArgs terminal_args(const CommandLine& line, const RecorderConfig& config) {
  return {line.userdata_dir.value_or(std::filesystem::path()), *line.data_dir, line.database,
          journal_meta(config)};
}

// Requires data_dir, isolated_game_dir and native_lib_dir to be set, since dereferencing an empty
// optional is undefined; the `process` checks in run_command ensure it. The runner is located from
// the program's own folder, not from the data or game folder.
ReplayOptions replay_options(const CommandLine& line, const RecorderConfig& config,
                             const ProcessFacts& facts) {
  ReplayOptions options;
  options.runner = replay_runner_path(facts.program_dir());
  options.data_dir = *line.data_dir;
  options.database = line.database;
  options.isolated_game_dir = *line.isolated_game_dir;
  options.native_lib_dir = *line.native_lib_dir;
  options.replay_timeout = line.replay_timeout;
  options.retry_failed = line.retry_failed;
  options.meta = journal_meta(config);
  return options;
}

// The isolated game folder and the native library folder stay optional here, unlike in
// replay_options, because `watch` may run without them. The enqueue function is handed over as it
// was supplied, with no test whether there is one.
WatchOptions watch_options(const CommandLine& line, const RecorderConfig& config,
                           const ProcessFacts& facts, const RecorderServices& services) {
  WatchOptions options;
  options.executable = facts.executable;
  options.observe = observe_args(line, config);
  options.isolated_game_dir = line.isolated_game_dir;
  options.native_lib_dir = line.native_lib_dir;
  options.interval = line.interval;
  options.replay_timeout = line.replay_timeout;
  options.sync_timeout = line.sync_timeout;
  options.version_information = version_information(config);
  options.enqueue_syncable_showdowns = services.enqueue_syncable_showdowns;
  return options;
}

// Steps after parsing, in their fixed order.
void run_command(CommandLine& line, const RecorderConfig& config, const ProcessFacts& facts,
                 const RecorderServices& services) {
  // `version` and `check-update` return before anything touches a data folder, so they run without
  // --data-dir and neither prepare a folder nor migrate a journal.
  if (line.command == "version") {
    print_result(version_information(config));
    return;
  }
  if (line.command == "check-update") {
    print_result(
        check_for_updates(line.manifest_url, line.update_timeout, recorder_release(config)));
    return;
  }
  if (!line.data_dir) throw ValidationStop{"--data-dir is required for this command"};
  // The order matters: the default journal path is derived from the data folder after that has
  // been resolved, and --db replaces it entirely. Everything below reads line.database, which is
  // not set before this point.
  line.data_dir = resolve_path(*line.data_dir);
  line.database = line.db ? resolve_path(*line.db) : database_path(*line.data_dir);
  prepare_data_dir(*line.data_dir);

  // Migration runs for every command that reaches this point, `status` and `history` included, and
  // before the checks of each command's own options. A `watch` without --userdata-dir is therefore
  // refused only after the migration has run.
  if (services.migrate) {
    try {
      services.migrate(*line.data_dir, line.database);
    } catch (const Failure& failure) {
      // A journal that is no database fails already here; `history` names it.
      if ((line.command == "history" || line.command == "stats") && failure.is(kind::SqliteError)) {
        throw unreadable_journal(line.database, failure);
      }
      // A bare throw passes on the same exception object with its full type; `throw failure` would
      // throw a copy typed as Failure.
      throw;
    }
  }

  if (line.command == "observe" || line.command == "watch") {
    if (!line.userdata_dir) throw ValidationStop{"--userdata-dir is required for observe/watch"};
    if (!line.game_dir) throw ValidationStop{"--game-dir is required for observe/watch"};
    line.userdata_dir = resolve_path(*line.userdata_dir);
    line.game_dir = resolve_path(*line.game_dir);
    // The claimed build number and digests are compared with the configured builds first, so an
    // unsupported claim stops before the game folder is examined.
    if (!supported_build(config.supported_steam_builds, line.steam_build, line.exe_sha256,
                         line.pack_sha256)) {
      throw ValidationStop{unsupported_build_message(line.steam_build, config.recorder_version)};
    }
    // Only the folder and the two digests are passed on, not the build number, so the number
    // itself is checked solely by the comparison above.
    validate_game_build(*line.game_dir, line.exe_sha256, line.pack_sha256);
  } else if (line.command == "finalize") {
    // The userdata folder is required even when --terminal-json names a recovery file, because
    // terminal_args is filled the same way for both forms of `finalize`.
    if (!line.userdata_dir) throw ValidationStop{"--userdata-dir is required for finalize"};
    line.userdata_dir = resolve_path(*line.userdata_dir);
  }
  // This is a separate chain rather than another else-branch because `watch` needs both: its game
  // checks above and its replay folders here.
  if (line.command == "process") {
    if (!line.isolated_game_dir || !line.native_lib_dir) {
      throw ValidationStop{"--isolated-game-dir and --native-lib-dir are required for process"};
    }
    line.isolated_game_dir = resolve_path(*line.isolated_game_dir);
    line.native_lib_dir = resolve_path(*line.native_lib_dir);
  } else if (line.command == "watch") {
    // Each folder is resolved on its own, so `watch` accepts one, both or neither, whereas
    // `process` stops unless it has both.
    if (line.isolated_game_dir) line.isolated_game_dir = resolve_path(*line.isolated_game_dir);
    if (line.native_lib_dir) line.native_lib_dir = resolve_path(*line.native_lib_dir);
  }

  if (line.command == "observe") {
    print_result(observe(observe_args(line, config)));
    return;
  }
  if (line.command == "status") {
    print_result(status(line.database, config));
    return;
  }
  if (line.command == "process") {
    print_result(process_ready(replay_options(line, config, facts)));
    return;
  }
  if (line.command == "finalize") {
    const TerminalArgs args = terminal_args(line, config);
    print_result(line.terminal_json ? recover_terminal(args, resolve_path(*line.terminal_json))
                                    : observe_terminal(args));
    return;
  }
  if (line.command == "watch") {
    // No result is printed here, unlike for the other commands; when watch returns, the exit
    // status is 0.
    watch(watch_options(line, config, facts, services));
    return;
  }
  if (line.command == "history" || line.command == "stats") {
    // The check follows the migration step, so it sees the journal path as that step left it. A
    // missing file gives a plain message and status 1 instead of an empty list or empty figures.
    if (!std::filesystem::exists(line.database)) {
      throw ValidationStop{"No journal at " + line.database.string() +
                           ": nothing has been recorded there yet"};
    }
    print_result(line.command == "history" ? history_command(line.database, line.history)
                                           : stats_command(line.database, line.history));
    return;
  }
  if (line.command == "sync") {
    // The function is tested before the call because the caller may have supplied none. The
    // credential path follows the data folder even when --db puts the journal elsewhere, so the
    // two files need not lie side by side.
    if (!services.process_upload_once) not_available(line.command);
    print_result(services.process_upload_once(line.database, credentials_path(*line.data_dir),
                                              line.sync_timeout));
    return;
  }
  not_available(line.command);
}

}  // namespace

int run_recorder_command_line(const std::vector<std::string>& args, const RecorderConfig& config,
                              const ProcessFacts& facts, const RecorderServices& services) {
  bool wants_help = false;
  try {
    // Parsing happens inside the try block because it can throw as well. The line is not const:
    // run_command writes the resolved paths and the database back into it.
    CommandLine line = parse_command_line(args, wants_help, config);
    if (wants_help) {
      std::cout << help_text();
      return 0;
    }
    run_command(line, config, facts, services);
    return 0;
  } catch (const UsageError& error) {
    // Status 2 is returned only here, so a calling script can tell a malformed command line from a
    // command that was refused or failed, which both give 1.
    std::cerr << usage_line() << "\n" << PROGRAM << ": error: " << error.message << "\n";
    return 2;
  } catch (const ValidationStop& stop) {
    // ValidationStop does not derive from std::exception, so the handler below would not catch it;
    // without this one it would leave the function.
    std::cerr << stop.message << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "recorder: command failed\n" << failure_text(error) << "\n";
    return 1;
  }
}

}  // namespace dl
