// game_sim: plays scripted Showdowns into a game userdata folder, the way the
// game writes its files, so that the recorder can watch a run without the game.
//
//   game_sim play --userdata-dir U [--days 3] [--seed 7] [--step-seconds 0.3]
//                 [--outcome win|loss] [--skip-post-battle-day N]... [--end-run]
//                 [--battle-results]   (the replay runner stand-in's battle decides)
//   game_sim end --userdata-dir U [--outcome win|loss]
//   game_sim malformed --userdata-dir U --kind different-runs
//   game_sim install --steam-root S   (a Steam library holding the stand-in game)
//
// Each write is printed as one JSON line; exit status 0 on success, 1 on a
// failure, 2 on a malformed command line.
#include <boost/program_options.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

#include "common/json.h"
#include "common/time.h"
#include "failure/failure.h"
#include "tools/game_sim/game_sim.h"
#include "tools/game_sim/steam_install.h"

namespace po = boost::program_options;
using namespace dl::game_sim;

namespace {

// Help prints this to stdout, and a malformed command line prints it to stderr after the error.
// The KIND list repeats the keys of MALFORMATIONS by hand, so a kind added to one must be added to
// the other.
const char* USAGE =
    "usage: game_sim play --userdata-dir DIR [--account NAME] [--days N] [--seed N]\n"
    "                     [--step-seconds S] [--outcome win|loss] [--skip-post-battle-day N]...\n"
    "                     [--mismatch-day N]... [--shop-actions N] [--slate-days N]\n"
    "                     [--slate-incomplete] [--lives N] [--realistic-size] [--end-run]\n"
    "                     [--battle-results]\n"
    "       game_sim end --userdata-dir DIR [--account NAME] [--outcome win|loss]\n"
    "       game_sim malformed --userdata-dir DIR [--account NAME] [--seed N] --kind KIND\n"
    "       game_sim install --steam-root DIR\n"
    "         KIND: missing-backup, current-not-object, backup-not-object, current-truncated,\n"
    "               different-runs, missing-run-id, empty-run-id, day-not-integer, negative-day,\n"
    "               missing-save-seq, save-seq-not-integer, team-not-six-slots,\n"
    "               team-slot-not-object, opponent-team-not-six-slots\n";

// Marks a mistake on the command line that Boost cannot detect itself, such as a value out of
// range. It derives from std::runtime_error, so main must catch it before std::exception, or the
// exit status would be 1 instead of 2 and the usage text would be left out.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Maps each --kind spelling to its enumerator. An enumerator without an entry here cannot be
// chosen from the command line, and the key found is echoed as "kind" in the closing status line.
const std::map<std::string, Malformation> MALFORMATIONS = {
    {"missing-backup", Malformation::MissingBackup},
    {"current-not-object", Malformation::CurrentNotObject},
    {"backup-not-object", Malformation::BackupNotObject},
    {"current-truncated", Malformation::CurrentTruncated},
    {"different-runs", Malformation::DifferentRuns},
    {"missing-run-id", Malformation::MissingRunId},
    {"empty-run-id", Malformation::EmptyRunId},
    {"day-not-integer", Malformation::DayNotInteger},
    {"negative-day", Malformation::NegativeDay},
    {"missing-save-seq", Malformation::MissingSaveSeq},
    {"save-seq-not-integer", Malformation::SaveSeqNotInteger},
    {"team-not-six-slots", Malformation::TeamNotSixSlots},
    {"team-slot-not-object", Malformation::TeamSlotNotObject},
    {"opponent-team-not-six-slots", Malformation::OpponentTeamNotSixSlots},
};

// The flush matters when stdout is a pipe: without it lines could wait in the buffer, and a
// process following the run would learn of a step long after its save was written.
void print_line(const dl::Json& value) {
  std::cout << dl::canonical_json(value) << "\n" << std::flush;
}

// Expects the arguments after the command word, which main has already removed. Values are
// converted in store, while notify is what reports a missing required option; both raise po::error
// types, which main turns into exit status 2.
po::variables_map parse(const std::vector<std::string>& args,
                        const po::options_description& options) {
  po::variables_map values;
  po::store(po::command_line_parser(args).options(options).run(), values);
  po::notify(values);
  return values;
}

// Keeps three answers apart: true for win, false for loss and nullopt when the option was not
// given. Each caller picks its own default for nullopt: run_play takes a win, run_end lets the
// remaining lives decide. The match is exact, so "Win" is refused.
std::optional<bool> outcome_is_win(const po::variables_map& values) {
  if (values.count("outcome") == 0) return std::nullopt;
  const auto& text = values["outcome"].as<std::string>();
  if (text == "win") return true;
  if (text == "loss") return false;
  throw UsageError("--outcome must be win or loss");
}

// Options shared by the commands that work on an account folder. The title heads the option group,
// and the caller adds its own options to the returned description before parsing.
po::options_description common_options(const char* title) {
  po::options_description options(title);
  options.add_options()("userdata-dir", po::value<std::string>()->required(),
                        "the game's userdata folder")(
      "account", po::value<std::string>()->default_value("player-1"), "account folder name");
  return options;
}

int run_play(const std::vector<std::string>& args) {
  auto options = common_options("play");
  // Options with a default value count as present even when the user left them out. The outcome,
  // slate-days and the two day lists therefore have no default, so that values.count can tell
  // whether they were given. The day options are vectors, so repeating one collects several days.
  options.add_options()("days", po::value<int>()->default_value(3), "battle days after day 0")(
      "seed", po::value<std::uint64_t>()->default_value(1), "seed of the run")(
      "step-seconds", po::value<double>()->default_value(0.0), "pause after each seen save")(
      "outcome", po::value<std::string>(), "result of the last battle: win or loss")(
      "skip-post-battle-day", po::value<std::vector<int>>()->composing(),
      "post-battle save overwritten at once")("mismatch-day",
                                              po::value<std::vector<int>>()->composing(),
                                              "live opponent differs from the slate")(
      "shop-actions", po::value<int>()->default_value(2), "shop actions per day")(
      "slate-days", po::value<int>(), "days in the prefetched slate (default: all days)")(
      "slate-incomplete", po::bool_switch(), "slate not complete at day 0")(
      "lives", po::value<int>()->default_value(3), "lives at the start")(
      "realistic-size", po::bool_switch(), "saves of about 50 KB")(
      "end-run", po::bool_switch(), "end the run after the last day")(
      "battle-results", po::bool_switch(),
      "every battle is fought by the replay runner stand-in's battle (--outcome is not used)");
  const auto values = parse(args, options);
  const int days = values["days"].as<int>();
  const double step_seconds = values["step-seconds"].as<double>();
  // These checks, and the outcome checks further down, all run before the GameSim is created, so a
  // refused command line ends before play_showdown has written a save.
  if (days < 0) throw UsageError("--days must be 0 or more");
  if (step_seconds < 0) throw UsageError("--step-seconds must be 0 or more");
  if (values["lives"].as<int>() < 1) throw UsageError("--lives must be 1 or more");

  SimOptions sim_options;
  // Made absolute so that the accountDir printed at the end can be used by a reader with another
  // working directory.
  sim_options.userdata_dir = std::filesystem::absolute(values["userdata-dir"].as<std::string>());
  sim_options.account = values["account"].as<std::string>();
  sim_options.seed = values["seed"].as<std::uint64_t>();
  sim_options.starting_lives = values["lives"].as<int>();
  // Without --slate-days the slate covers every battle day: --days 5 gives a slate of 5. With
  // --days 5 --slate-days 2, days 3 to 5 have no slate entry and their opponents are generated.
  sim_options.slate_days = values.count("slate-days") ? values["slate-days"].as<int>() : days;
  sim_options.slate_complete = !values["slate-incomplete"].as<bool>();
  sim_options.realistic_size = values["realistic-size"].as<bool>();

  ShowdownScript script;
  script.days = days;
  script.outcome =
      outcome_is_win(values).value_or(true) ? BattleResult::Victory : BattleResult::Defeat;
  script.shop_actions_per_day = values["shop-actions"].as<int>();
  script.end_run = values["end-run"].as<bool>();
  script.battle_results = values["battle-results"].as<bool>();
  // With battle_results the script's outcome is not used, so giving both is refused instead of
  // silently ignoring one. The outcome text was already checked above, so a misspelled value is
  // reported first.
  if (script.battle_results && values.count("outcome")) {
    throw UsageError("--outcome cannot be combined with --battle-results");
  }
  // The count test is needed because as() on an option that was not given throws an exception
  // outside the po::error family, which main would report with status 1. The target is a set, so a
  // day given twice counts once.
  if (values.count("skip-post-battle-day")) {
    for (int day : values["skip-post-battle-day"].as<std::vector<int>>())
      script.skip_post_battle_days.insert(day);
  }
  if (values.count("mismatch-day")) {
    for (int day : values["mismatch-day"].as<std::vector<int>>()) script.mismatch_days.insert(day);
  }

  GameSim sim(sim_options);
  // A duration in floating-point seconds keeps fractions: 0.3 pauses for about 300 ms, where whole
  // seconds would cut it to 0.
  const auto pause = std::chrono::duration<double>(step_seconds);
  // The hook must be set before play_showdown, which reports its steps while it runs. The lambda
  // captures locals by reference, so it must not outlive this function. Its sleep keeps a save on
  // disk for a while before the next write.
  sim.set_step_hook([&](const Step& step) {
    print_line(dl::Json::object({{"step", step.kind},
                                 {"day", step.day},
                                 {"saveSeq", dl::Json(static_cast<long long>(step.save_seq))},
                                 {"observable", step.observable}}));
    // An unseen save is overwritten at once by the next one.
    if (step.observable && step_seconds > 0) std::this_thread::sleep_for(pause);
  });
  play_showdown(sim, script);
  // Here days is the number asked for and runEnded repeats the --end-run flag; the step lines
  // printed before tell what was actually played.
  print_line(dl::Json::object({{"status", "ok"},
                               {"accountDir", sim.account_dir().string()},
                               {"days", days},
                               {"runEnded", script.end_run}}));
  return 0;
}

// Ends a run using only the files on disk, without a GameSim, so the run may have been written by
// an earlier process.
int run_end(const std::vector<std::string>& args) {
  auto options = common_options("end");
  options.add_options()("outcome", po::value<std::string>(),
                        "win or loss (default: by the lives left)");
  const auto values = parse(args, options);
  std::optional<RunOutcome> outcome;
  // When no outcome is given the optional stays empty, and end_run_from_files decides from the
  // lives in the save.
  if (auto win = outcome_is_win(values)) outcome = *win ? RunOutcome::Won : RunOutcome::Lost;
  // Must follow the same <userdata>/accounts/<account> layout that GameSim writes to, or the save
  // will not be found.
  const std::filesystem::path account_dir =
      std::filesystem::absolute(values["userdata-dir"].as<std::string>()) / "accounts" /
      values["account"].as<std::string>();
  // No simulated clock exists here, so the record is stamped with the time from utc_now.
  end_run_from_files(account_dir, outcome, dl::utc_now());
  print_line(dl::Json::object(
      {{"status", "ok"}, {"step", "run-ended"}, {"accountDir", account_dir.string()}}));
  return 0;
}

int run_malformed(const std::vector<std::string>& args) {
  auto options = common_options("malformed");
  options.add_options()("seed", po::value<std::uint64_t>()->default_value(1), "seed of the run")(
      "kind", po::value<std::string>()->required(), "which malformed pair to write");
  const auto values = parse(args, options);
  // The kind is looked up before any GameSim exists, so an unknown name leaves the folder
  // untouched.
  const auto found = MALFORMATIONS.find(values["kind"].as<std::string>());
  if (found == MALFORMATIONS.end())
    throw UsageError("unknown --kind " + values["kind"].as<std::string>());
  SimOptions sim_options;
  sim_options.userdata_dir = std::filesystem::absolute(values["userdata-dir"].as<std::string>());
  sim_options.account = values["account"].as<std::string>();
  sim_options.seed = values["seed"].as<std::uint64_t>();
  GameSim sim(sim_options);
  // A run on its first battle day, so every kind has a pair to break.
  sim.start_showdown();
  // Order matters: start_showdown leaves the starter event pending at day 0, this call resolves it
  // with the first choice, and begin_day then moves the round from 0 to 1.
  sim.choose_event(0);
  sim.begin_day();
  // Replaces the well-formed pair left by the three calls above with the broken one.
  sim.write_malformed_pair(found->second);
  print_line(dl::Json::object(
      {{"status", "ok"}, {"kind", found->first}, {"accountDir", sim.account_dir().string()}}));
  return 0;
}

// A Steam library with the stand-in game, as Steam lays it out (the game
// folder, its app manifest), where the desktop shell's discovery finds it.
int run_install(const std::vector<std::string>& args) {
  // Does not build on common_options, whose required userdata-dir has no meaning for this command.
  po::options_description options("install");
  options.add_options()("steam-root", po::value<std::string>()->required(),
                        "the Steam folder to lay out (e.g. <home>/.local/share/Steam)");
  const auto values = parse(args, options);
  const auto game =
      write_steam_library(std::filesystem::absolute(values["steam-root"].as<std::string>()));
  print_line(dl::Json::object({{"status", "ok"}, {"gameDir", game.string()}}));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError("a command is required");
    const std::string command = args.front();
    // Removes the command word so that the run functions pass only options to the parser.
    args.erase(args.begin());
    if (command == "play") return run_play(args);
    if (command == "end") return run_end(args);
    if (command == "malformed") return run_malformed(args);
    if (command == "install") return run_install(args);
    // Help was asked for, so it goes to stdout with status 0; the same text after an error goes to
    // stderr with status 2.
    if (command == "--help" || command == "-h" || command == "help") {
      std::cout << USAGE;
      return 0;
    }
    throw UsageError("unknown command " + command);
  } catch (const UsageError& error) {
    std::cerr << "game_sim: " << error.what() << "\n" << USAGE;
    return 2;
  } catch (const po::error& error) {
    // Raised by parse for an unknown option, a missing required one or a value that does not
    // convert, such as --days abc.
    std::cerr << "game_sim: " << error.what() << "\n" << USAGE;
    return 2;
  } catch (const std::exception& error) {
    // The command line was well formed but the work failed, so the usage text is left out. This
    // handler must stay last, as it would also catch the two types above.
    std::cerr << dl::failure_text(error) << "\n";
    return 1;
  }
}
