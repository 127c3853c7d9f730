/*
 * Turns the option texts of `history` into a checked query, runs it against the journal and shapes
 * the page as JSON. Option mistakes leave as cli::UsageError, while trouble with the journal
 * becomes a RuntimeError naming its file. The history index is made and caught up before the query
 * reads it.
 */
#include "recorder/history_command.h"

#include <chrono>
#include <regex>

#include "common/command_line.h"
#include "common/time.h"
#include "failure/failure.h"
#include "journal/database.h"

namespace dl {
namespace {

// An absent value is printed as null rather than left out, so a reader of the output finds the
// same keys in every row.
Json optional_json(const std::optional<std::int64_t>& value) {
  return value ? Json(static_cast<long long>(*value)) : Json(nullptr);
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json row_json(const HistoryRow& row) {
  JsonArray team;
  for (const TeamUnit& unit : row.final_team) {
    team.push_back(Json::object({{"unitId", unit.unit_id}, {"level", optional_json(unit.level)}}));
  }
  return Json::object({{"showdownId", row.archive_showdown_id},
                       {"firstSeenAt", row.first_seen_at},
                       {"endedAt", optional_json(row.ended_at)},
                       {"status", row.status},
                       {"result", std::string(history_result_text(row.result))},
                       {"days", static_cast<long long>(row.days)},
                       {"wins", optional_json(row.wins)},
                       {"lives", optional_json(row.lives)},
                       {"trainerId", optional_json(row.trainer_id)},
                       {"finalTeam", Json(std::move(team))},
                       {"captureCompleteness", optional_json(row.capture_completeness)}});
}

// A whole UTC day "YYYY-MM-DD": its first instant.
std::optional<SystemTime> day_start(const std::string& text) {
  // The pattern tests the shape only; 2026-02-30 passes it and is left for parse_utc to refuse. It
  // is static so that it is compiled once.
  static const std::regex date(R"(^\d{4}-\d{2}-\d{2}$)");
  if (!std::regex_match(text, date)) return std::nullopt;
  try {
    return parse_utc(text + "T00:00:00Z");
  } catch (const Failure&) {
    return std::nullopt;  // no such day (2026-02-30)
  }
}

// Turns the parse failure into an empty result, so that `bound` can report it with the option's
// name and the text as typed.
std::optional<SystemTime> instant(const std::string& text) {
  try {
    return parse_utc(text);
  } catch (const Failure&) {
    return std::nullopt;
  }
}

std::optional<std::string> bound(const std::optional<std::string>& text, const char* option,
                                 std::optional<std::string> (*convert)(const std::string&)) {
  // An empty result means the option was not given. A text that was given but cannot be converted
  // throws, so a mistyped date never quietly widens the search.
  if (!text) return std::nullopt;
  if (auto value = convert(*text)) return value;
  throw cli::UsageError{std::string("argument --") + option + ": invalid date: '" + *text +
                        "' (YYYY-MM-DD or a UTC time such as 2026-03-01T12:00:00Z)"};
}

}  // namespace

Failure unreadable_journal(const std::filesystem::path& database, const std::exception& error) {
  // A Failure contributes its own `text()`; other exceptions have only `what()`.
  const auto* failure = dynamic_cast<const Failure*>(&error);
  return Failure(kind::RuntimeError, "Cannot read the journal " + database.string() + ": " +
                                         (failure ? failure->text() : std::string(error.what())));
}

std::optional<std::string> history_since_bound(const std::string& text) {
  // The day form is tried first and stands for midnight UTC. Either form goes through format_utc,
  // so the query gets one notation however the bound was typed.
  if (const auto day = day_start(text)) return format_utc(*day);
  if (const auto at = instant(text)) return format_utc(*at);
  return std::nullopt;
}

std::optional<std::string> history_until_bound(const std::string& text) {
  // The bound is exclusive, so a bare day moves to the next midnight: 2026-03-01 becomes the start
  // of 2026-03-02, and all of March 1 still counts. A full timestamp is taken as it stands, with
  // no day added.
  if (const auto day = day_start(text)) return format_utc(*day + std::chrono::days(1));
  if (const auto at = instant(text)) return format_utc(*at);
  return std::nullopt;
}

HistoryQuery history_query(const HistoryOptionTexts& options) {
  HistoryQuery query;
  query.search = options.search.value_or("");
  if (options.result) {
    query.result = parse_history_result(*options.result);
    if (!query.result) {
      throw cli::UsageError{"argument --result: invalid choice: '" + *options.result +
                            "' (choose from 'won', 'lost', 'in-progress', 'unknown')"};
    }
  }
  query.since = bound(options.since, "since", history_since_bound);
  query.until = bound(options.until, "until", history_until_bound);
  query.trainer_id = options.trainer;
  // Without the option, the query keeps the default order set by HistoryQuery; the limit below
  // works the same way.
  if (options.sort) {
    const auto sort = parse_history_sort(*options.sort);
    if (!sort) {
      throw cli::UsageError{"argument --sort: invalid choice: '" + *options.sort +
                            "' (choose from 'newest', 'oldest', 'wins', 'days')"};
    }
    query.sort = *sort;
  }
  if (options.limit) {
    // The range is tested on the 64-bit value, before the cast to int. Cast first, 4294967297
    // would shrink to 1 and pass.
    if (*options.limit < 1 || *options.limit > HISTORY_PAGE_LIMIT) {
      throw cli::UsageError{"argument --limit: must be 1 to " + std::to_string(HISTORY_PAGE_LIMIT) +
                            ", not " + std::to_string(*options.limit)};
    }
    query.limit = static_cast<int>(*options.limit);
  }
  // The cursor is not checked here; the query itself judges it, and `history_command` reports a
  // refusal as a usage error.
  query.after = options.after;
  return query;
}

Json history_page_json(const HistoryPage& page) {
  JsonArray rows;
  for (const HistoryRow& row : page.rows) rows.push_back(row_json(row));
  return Json::object({{"total", static_cast<long long>(page.total)},
                       {"matching", static_cast<long long>(page.matching)},
                       {"rows", Json(std::move(rows))},
                       {"next", optional_json(page.next)}});
}

Database open_current_history(const std::filesystem::path& database) {
  OpenOptions options;
  options.create = false;  // a missing journal is said so, never made here
  Database db = Database::open(database, options);
  // The index has to exist before it can be caught up, and both steps precede handing out the
  // connection, so callers can query it at once.
  ensure_history_index(db);
  catch_up_history_index(db);
  return db;
}

Json history_command(const std::filesystem::path& database, const HistoryQuery& query) {
  // Declared outside the try block because it outlives the connection, which closes when that
  // block ends.
  HistoryPage page;
  try {
    Database db = open_current_history(database);
    try {
      page = query_history(db, query);
    } catch (const Failure& failure) {
      // The refused cursor is recognised by its exact message, so rewording that message where it
      // is thrown would turn this usage error into an unreadable-journal failure.
      if (failure.is(kind::ValueError) && failure.message() == "Invalid history cursor") {
        throw cli::UsageError{"argument --after: " + failure.message() + ": '" +
                              query.after.value_or("") + "'"};
      }
      // Any other failure goes on to the outer handlers, where it gains the journal's path.
      throw;
    }
  } catch (const cli::UsageError&) {
    // Stands before the general handler so that a refused cursor stays a usage error, whatever
    // UsageError derives from.
    throw;
  } catch (const std::exception& error) {
    throw unreadable_journal(database, error);
  }
  return history_page_json(page);
}

}  // namespace dl
