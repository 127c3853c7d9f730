// The one command-line front-end of the three programs (the recorder's
// worker commands, export-showdown-archive, migrate-showdown-v2), so that they
// all read a command line by the same rule: options before or after the
// positional words, a value as the next argument or joined with "=", a unique
// prefix of an option name accepted, and a repeated option taking its last
// value.
#pragma once

#include <boost/program_options/options_description.hpp>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace dl::cli {

// A malformed command line: the program prints its usage line and
// "<program>: error: <message>" on standard error and ends with status 2.
struct UsageError {
  std::string message;
};

struct ParsedLine {
  std::map<std::string, std::string> values;  // options with a value; the last one wins
  std::set<std::string> switches;             // options without a value that were given
  std::vector<std::string> positionals;       // the words that are not options, in order

  std::optional<std::string> value(const std::string& name) const;
  bool has(const std::string& name) const { return switches.count(name) != 0; }
};

// Parses `args` (without the program name) against `options`. Throws
// UsageError for an unknown or ambiguous option or a missing value.
ParsedLine parse_line(const std::vector<std::string>& args,
                      const boost::program_options::options_description& options);

// Throws UsageError "the following arguments are required: --a, --b" naming
// every option of `names` that the line does not give.
void require_options(const ParsedLine& line, std::span<const char* const> names);

// Throws UsageError "unrecognized arguments: ..." when the line has positional
// words beyond the first `allowed`.
void refuse_extra_positionals(const ParsedLine& line, std::size_t allowed);

}  // namespace dl::cli
