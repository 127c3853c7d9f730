// recorded_history: fills a data directory with a long-time player's history,
// for soaks and demonstrations of a long history.
//
//   recorded_history --data-dir D --showdowns N [--days 30] [--sync uploaded]
//   recorded_history --data-dir D --showdowns N --varied [--seed S] [--sync uploaded]
//
// Adds N copies of one recorded Showdown (evidence hard-linked); with
// `--varied`, a player's varied history drawn from the seed (default 1):
// won, lost, ended without a named result and unfinished runs of several
// trainers, teams and lengths, started over the year before now. With
// `--sync uploaded` private sync is turned on, one outbox pass queues every
// Showdown (as the watch worker's first pass would) and every queued revision
// is then recorded as uploaded, as a sync worker records an accepted upload:
// the state of a player whose library is in step with the service.
#include <boost/program_options.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/time.h"
#include "journal/database.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "private_sync/archive_inputs.h"
#include "private_sync/outbox.h"
#include "tools/history/recorded_history.h"

namespace po = boost::program_options;

int main(int argc, char** argv) {
  po::options_description options("recorded_history");
  options.add_options()("data-dir", po::value<std::string>()->required(), "data directory")(
      "showdowns", po::value<int>()->required(), "Showdowns to add")(
      "days", po::value<int>()->default_value(dl::history::RECORDED_DAYS), "days of each")(
      "sync", po::value<std::string>(), "uploaded: sync on, every Showdown queued and uploaded")(
      "varied", po::bool_switch(), "a varied history instead of copies of one Showdown")(
      "seed", po::value<std::uint64_t>()->default_value(1), "the varied history's seed");
  po::variables_map values;
  try {
    po::store(po::parse_command_line(argc, argv, options), values);
    po::notify(values);
  } catch (const po::error& error) {
    std::cerr << error.what() << "\n" << options;
    return 2;
  }
  const bool uploaded = values.count("sync") && values["sync"].as<std::string>() == "uploaded";
  if (values.count("sync") && !uploaded) {
    std::cerr << "--sync takes: uploaded\n";
    return 2;
  }
  const std::filesystem::path data_dir =
      std::filesystem::absolute(values["data-dir"].as<std::string>());
  const std::filesystem::path database = data_dir / "recorder.sqlite3";
  const int showdowns = values["showdowns"].as<int>();
  if (values["varied"].as<bool>()) {
    dl::history::add_varied_history(data_dir, showdowns, values["seed"].as<std::uint64_t>(),
                                    dl::history::EvidenceCopies::hard_linked);
  } else {
    dl::history::add_history(data_dir, showdowns, values["days"].as<int>(),
                             dl::history::EvidenceCopies::hard_linked);
  }
  std::int64_t queued = 0;
  if (uploaded) {
    {
      dl::Database db = dl::connect_database(database, dl::history::shipped_meta());
      dl::set_private_sync_enabled(db, true);
    }
    // The copies are hard links to the recorded Showdown's files, and removing
    // that source (at the end of this program otherwise) changes the status
    // time of every copy: done first, so that the identities the outbox pass
    // keeps are those the files keep afterwards.
    std::filesystem::remove_all(
        values["varied"].as<bool>()
            ? dl::history::varied_history_sources(values["seed"].as<std::uint64_t>())
            : dl::history::recorded_showdown().root);
    // Files younger than the settle time are not trusted; an old history's
    // files have settled long ago.
    std::this_thread::sleep_for(dl::FILE_SETTLE_TIME + std::chrono::milliseconds(100));
    queued = dl::private_sync::enqueue_syncable_showdowns(database, data_dir);
    dl::Database db = dl::open_sync_connection(database);
    const std::string now = dl::utc_now();
    db.execute(
        "UPDATE upload_outbox SET status = 'uploaded', updated_at = ?, uploaded_at = ?, "
        "last_http_status = 200 WHERE status = 'pending'",
        {now, now});
    db.execute(
        "UPDATE showdown_sync_state SET last_uploaded_revision = revision, last_uploaded_at = ?",
        {now});
    db.commit();
  }
  std::cout << dl::canonical_json(
                   dl::Json::object({{"status", "ok"},
                                     {"dataDir", data_dir.string()},
                                     {"showdowns", showdowns},
                                     {"queued", dl::Json(static_cast<long long>(queued))}}))
            << "\n";
  return 0;
}
