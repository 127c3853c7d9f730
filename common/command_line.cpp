/*
 * Splits a command line into named values, switches and positional words, leaving the splitting
 * itself to Boost.Program_options. A command calls parse_line first, then runs the two checks on
 * the result and reads its options from it. Library errors are rethrown as UsageError, the type
 * the checks throw too, so a caller has one type to catch.
 */
#include "common/command_line.h"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>

namespace dl::cli {
namespace po = boost::program_options;
namespace {

// The hidden option that collects the positional words.
constexpr const char* POSITIONALS = "\x01positional";

}  // namespace

std::optional<std::string> ParsedLine::value(const std::string& name) const {
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

ParsedLine parse_line(const std::vector<std::string>& args,
                      const po::options_description& options) {
  po::options_description all;
  all.add(options);
  all.add_options()(POSITIONALS, po::value<std::vector<std::string>>());
  po::positional_options_description positional;
  // The count -1 lets the hidden option take any number of words.
  positional.add(POSITIONALS, -1);

  po::parsed_options parsed(&all);
  try {
    // Without allow_sticky, short switches cannot be merged: "-ab" is not read as "-a -b".
    parsed = po::command_line_parser(args)
                 .options(all)
                 .positional(positional)
                 .style(po::command_line_style::unix_style & ~po::command_line_style::allow_sticky)
                 .run();
  } catch (const po::error& error) {
    throw UsageError{error.what()};
  }

  ParsedLine line;
  for (const po::option& option : parsed.options) {
    if (option.string_key == POSITIONALS) {
      line.positionals.insert(line.positionals.end(), option.value.begin(), option.value.end());
      continue;
    }
    // The parser has already completed a shortened name, so an exact lookup is enough here.
    const po::option_description& described = all.find(option.string_key, false);
    if (described.semantic()->max_tokens() == 0) {
      line.switches.insert(option.string_key);
    } else {
      // Every value is kept as text and converted by the command, so that a
      // repeated option simply takes its last value.
      line.values[option.string_key] = option.value.empty() ? std::string() : option.value.back();
    }
  }
  return line;
}

void require_options(const ParsedLine& line, std::span<const char* const> names) {
  std::string missing;
  for (const char* name : names) {
    // Looks at options with a value only; a switch listed in `names` would be reported even when
    // given.
    if (!line.values.count(name)) missing += std::string(missing.empty() ? "" : ", ") + "--" + name;
  }
  if (!missing.empty()) throw UsageError{"the following arguments are required: " + missing};
}

void refuse_extra_positionals(const ParsedLine& line, std::size_t allowed) {
  if (line.positionals.size() <= allowed) return;
  std::string extra;
  // With allowed = 1 and the words a, b, c, the message ends in "b c".
  for (std::size_t i = allowed; i < line.positionals.size(); ++i) {
    extra += (i > allowed ? " " : "") + line.positionals[i];
  }
  throw UsageError{"unrecognized arguments: " + extra};
}

}  // namespace dl::cli
