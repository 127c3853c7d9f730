// The one command-line rule of the three programs.
#include <gtest/gtest.h>

#include <boost/program_options.hpp>
#include <string>
#include <vector>

#include "common/command_line.h"

namespace dl::cli {
namespace {
namespace po = boost::program_options;

// data-dir and database share the prefix "data" on purpose of the tests below: --data-d fits one
// option, --data fits both and is ambiguous.
po::options_description options() {
  po::options_description described("options");
  described.add_options()("help,h", "help")("data-dir", po::value<std::string>(), "folder")(
      "database", po::value<std::string>(), "journal")("interval", po::value<std::string>(), "s")(
      "retry-failed", po::bool_switch(), "switch");
  return described;
}

// Flattens a parsed line into one string: values first, then switches, then positionals in
// brackets. The order typed between these groups is therefore lost, as in "interval=0.5;[watch]"
// for a line that begins with watch.
std::string outcome(const std::vector<std::string>& args) {
  try {
    const ParsedLine line = parse_line(args, options());
    std::string text;
    for (const auto& [name, value] : line.values) text += name + "=" + value + ";";
    for (const auto& name : line.switches) text += name + ";";
    for (const auto& word : line.positionals) text += "[" + word + "]";
    return text;
  } catch (const UsageError& error) {
    return "usage error: " + error.message;
  }
}

// The last value of a repeated option wins, a repeated switch is reported once, a unique prefix is
// enough, and an empty value is kept as a value.
TEST(CommandLine, EveryProgramReadsItsLineByTheSameRule) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--data-dir", "a", "--data-dir", "b"}, "data-dir=b;"},
      {{"--data-dir=a", "--data-dir", "b", "--data-dir=c"}, "data-dir=c;"},
      {{"watch", "--interval", "0.5"}, "interval=0.5;[watch]"},
      {{"--interval", "0.5", "watch", "extra"}, "interval=0.5;[watch][extra]"},
      {{"--inter", "1", "--data-d", "x"}, "data-dir=x;interval=1;"},
      {{"--retry-failed", "--retry-failed", "process"}, "retry-failed;[process]"},
      {{"-h"}, "help;"},
      {{"--data-dir", ""}, "data-dir=;"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.args), c.expected) << c.args.front();
}

TEST(CommandLine, MalformedLinesAreUsageErrors) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"--data-dir"}, {"--data", "x"}, {"--interval"}}) {
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(outcome(args).rfind("usage error: ", 0), 0u) << args.front() << ": " << outcome(args);
  }
}

TEST(CommandLine, RequiredOptionsAndStrayWordsAreNamed) {
  const ParsedLine line = parse_line({"--database", "j", "one", "two"}, options());
  // The message lists the missing names in the order of this array and skips database, which the
  // line supplies.
  const char* const required[] = {"data-dir", "database", "interval"};
  try {
    require_options(line, required);
    ADD_FAILURE() << "missing options were not named";
  } catch (const UsageError& error) {
    EXPECT_EQ(error.message, "the following arguments are required: --data-dir, --interval");
  }
  try {
    // With one positional allowed, "one" is accepted and only "two" is named; with two allowed,
    // nothing is thrown.
    refuse_extra_positionals(line, 1);
    ADD_FAILURE() << "a stray word was accepted";
  } catch (const UsageError& error) {
    EXPECT_EQ(error.message, "unrecognized arguments: two");
  }
  EXPECT_NO_THROW(refuse_extra_positionals(line, 2));
}

}  // namespace
}  // namespace dl::cli
