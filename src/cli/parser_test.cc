/*
 * Tests the parser two ways: through parseCommandLine directly, and through runMain on a fake
 * platform, checking the whole standard error, standard output, exit status and how many SMC calls
 * were made. The real command tree covers field filling, error messages and which built-in
 * requests outrank which errors. A small tree of the test's own covers suggestion ties and the
 * internal-error path. A last test runs the built executable against an emulated machine file.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/run_main.h"
#include "test_support.h"

namespace orvane::cli {
namespace {

// status stays -1 unless runMain returns. smcCalls is read from the fake SMC, where 0 shows that
// nothing was asked of the hardware.
struct Printed {
  int status = -1;
  std::string out;
  std::string err;
  std::uint64_t smcCalls = 0;
};

// The whole program in-process, on a fake platform.
Printed run(const std::vector<std::string>& args, ParserEnvironment env = {}) {
  testing::FakePlatform fake;
  std::ostringstream out, err;
  CommandContext ctx{fake.platform, EventLog(fake.platform), out, err};
  Printed p;
  p.status = runMain(args, env, ctx);
  p.out = out.str();
  p.err = err.str();
  p.smcCalls = fake.smc.callCount();
  return p;
}

// Parses with an empty environment. On a missing command or the wrong alternative it records a
// failure and returns a default C, so the test goes on to its remaining checks.
template <typename C>
C parsed(const std::vector<std::string>& args) {
  ParseOutcome o = parseCommandLine(args, {});
  EXPECT_TRUE(o.command) << o.text;
  if (!o.command || !std::holds_alternative<C>(*o.command)) {
    ADD_FAILURE() << "wrong command for " << ::testing::PrintToString(args);
    return C{};
  }
  return std::get<C>(*o.command);
}

// The printed form of each usage block ends with a line break, which the text from
// parseCommandLine lacks (see UsageErrorBlockUsesTheRoot).
const std::string setUsage =
    "Usage: orvane set <rpm> [--fan <fan>]\n  See 'orvane set --help' for more information.\n";
const std::string watchUsage =
    "Usage: orvane watch [--profile <profile>] [--interval <interval>] [--json]\n"
    "  See 'orvane watch --help' for more information.\n";
const std::string discoverUsage =
    "Usage: orvane discover [--filter <filter>] [--output <output>]\n"
    "  See 'orvane discover --help' for more information.\n";
const std::string rootUsage =
    "Usage: orvane <subcommand>\n  See 'orvane --help' for more information.\n";
// The shell list named in the completion refusals.
const std::string shells =
    "Please use --generate-completion-script=<shell> with one of:\n    zsh bash fish\n";

TEST(Parser, FillsTheFieldsOfEachCommand) {
  auto set = parsed<SetSpeed>({"set", "2000"});
  EXPECT_EQ(set.rpm, 2000);
  EXPECT_FALSE(set.fan);
  // The plus sign is accepted; "-f 0" is the lowest fan index.
  set = parsed<SetSpeed>({"set", "+5", "-f", "0"});
  EXPECT_EQ(set.rpm, 5);
  EXPECT_EQ(set.fan, 0);
  // "--" lets "-9223372036854775808" be read as the positional, which gives INT64_MIN. "--fan=9"
  // is the highest fan index.
  set = parsed<SetSpeed>({"set", "--fan=9", "--", "-9223372036854775808"});
  EXPECT_EQ(set.rpm, INT64_MIN);
  EXPECT_EQ(set.fan, 9);
  // INT64_MAX is accepted, and the later "--fan 3" replaces "-f=1".
  EXPECT_EQ(parsed<SetSpeed>({"set", "9223372036854775807", "-f=1", "--fan", "3"}).fan, 3);

  auto watch = parsed<Watch>({"watch"});
  EXPECT_EQ(watch.profile, "balanced");
  // Each default comes from the subcommand's make().
  EXPECT_EQ(watch.interval, 0.1);
  EXPECT_FALSE(watch.json);
  // The hexadecimal float "0x1p-2" reads as 0.25 for a number-typed option.
  watch = parsed<Watch>({"watch", "-p", "silent", "--interval=0x1p-2", "--json"});
  EXPECT_EQ(watch.profile, "silent");
  EXPECT_EQ(watch.interval, 0.25);
  EXPECT_TRUE(watch.json);
  EXPECT_EQ(parsed<Watch>({"watch", "-i=-1e-3"}).interval, -0.001);

  auto calibrate = parsed<Calibrate>({"calibrate"});
  EXPECT_EQ(calibrate.mode, "standard");
  EXPECT_EQ(calibrate.stress, "combined");
  EXPECT_FALSE(calibrate.reset);
  calibrate = parsed<Calibrate>({"calibrate", "--reset", "-m", "quick", "--stress", "cpu"});
  EXPECT_EQ(calibrate.mode, "quick");
  EXPECT_EQ(calibrate.stress, "cpu");
  EXPECT_TRUE(calibrate.reset);

  auto log = parsed<Log>({"log"});
  EXPECT_EQ(log.rate, 1.0);
  EXPECT_FALSE(log.duration);
  EXPECT_FALSE(log.output);
  EXPECT_FALSE(log.noExpire);
  log = parsed<Log>({"log", "-r", "2.5", "-d=1h", "--output", "/tmp/a b", "--no-expire"});
  EXPECT_EQ(log.rate, 2.5);
  EXPECT_EQ(log.duration, "1h");
  EXPECT_EQ(log.output, "/tmp/a b");
  EXPECT_TRUE(log.noExpire);

  // "-" alone is a value, and so is any next word but "--", whatever it looks like.
  auto discover = parsed<Discover>({"discover", "-o", "-"});
  EXPECT_EQ(discover.output, "-");
  EXPECT_FALSE(discover.filter);
  // --filter takes "--output" and -o takes "-h", so no help request is made.
  discover = parsed<Discover>({"discover", "--filter", "--output", "-o", "-h"});
  EXPECT_EQ(discover.filter, "--output");
  EXPECT_EQ(discover.output, "-h");
  EXPECT_EQ(parsed<Watch>({"watch", "--profile", "--json"}).profile, "--json");
  EXPECT_EQ(parsed<Watch>({"watch", "--interval", "-1"}).interval, -1.0);
  EXPECT_EQ(parsed<Log>({"log", "--rate", "-1"}).rate, -1.0);

  // Every subcommand that needs no arguments parses to a command on its own.
  for (const char* name : {"max", "auto", "status", "install", "uninstall", "daemon"}) {
    ParseOutcome o = parseCommandLine({name}, {});
    ASSERT_TRUE(o.command) << name;
  }
  EXPECT_TRUE(std::holds_alternative<Daemon>(*parseCommandLine({"daemon"}, {}).command));
}

// Every parse error: the whole standard error, nothing on standard output, status 64.
TEST(Parser, RefusesMalformedCommandLinesWithTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    // Leaves SHELL unset unless a case names one; an empty string sets it empty.
    std::optional<std::string> shell = std::nullopt;
  };
  // Some cases traced. "--€€" against "--fan" is 3 edits counted in characters (two substitutions
  // and one insertion); counted in bytes it would be more than 3. In "-€x" the second unknown
  // letter is dropped. "max --generate-completion-script -h" takes the shell from SHELL because
  // "-h" is no plain word. "-hf" is 3 from "--fan", so the suggestion is made.
  const Case cases[] = {
      {{"watch", "-x"}, "Error: Unknown option '-x'\n" + watchUsage},
      {{"watch", "--profle", "silent"},
       "Error: Unknown option '--profle'. Did you mean '--profile'?\n" + watchUsage},
      {{"watch", "--jsonabc"},
       "Error: Unknown option '--jsonabc'. Did you mean '--json'?\n" + watchUsage},  // distance 3
      {{"watch", "--jsonabcd"}, "Error: Unknown option '--jsonabcd'\n" + watchUsage},
      {{"--json", "watch"}, "Error: Unknown option '--json'\n" + rootUsage},
      {{"watch", "---x"}, "Error: Invalid option: ---x\n" + rootUsage},
      {{"set", "1", "---completion"}, "Error: Invalid option: ---completion\n" + rootUsage},
      {{"set", "100", "--fan"},
       "Error: Missing value for '--fan <fan>'\nHelp:  --fan <fan>  Fan index (default: all "
       "fans)\n" +
           setUsage},
      {{"set", "100", "-f", "--", "2"},
       "Error: Missing value for '-f <fan>'\nHelp:  -f <fan>  Fan index (default: all fans)\n" +
           setUsage},
      {{"set", "100", "--fan", "--"},
       "Error: Missing value for '--fan <fan>'\nHelp:  --fan <fan>  Fan index (default: all "
       "fans)\n" +
           setUsage},
      {{"set", "2000", "--fan", "-1"},
       "Error: The value '-1' is invalid for '--fan <fan>'\nHelp:  --fan <fan>  Fan index "
       "(default: all fans)\n" +
           setUsage},
      {{"set", "1", "--€€"}, "Error: Unknown option '--€€'. Did you mean '--fan'?\n" + setUsage},
      {{"set", "1", "--f€€€"},
       "Error: Unknown option '--f€€€'. Did you mean '--fan'?\n" + setUsage},
      {{"watch", "-€"}, "Error: Unknown option '-€'\n" + watchUsage},
      {{"watch", "-€x"}, "Error: Unknown option '-€'\n" + watchUsage},
      // A group takes no values from the words after it.
      {{"discover", "-fo"},
       "Error: Unknown option '-fo'\n   or: Missing value for '-f <filter>' in '-fo'\n" +
           discoverUsage},
      {{"discover", "-fo", "F", "keys.txt"},
       "Error: Unknown option '-fo'\n   or: Missing value for '-f <filter>' in '-fo'\n" +
           discoverUsage},
      {{"discover", "-fo=keys.txt", "T"},
       "Error: Unknown option '-fo'\n   or: Missing value for '-f <filter>' in "
       "'-fo=keys.txt'\n" +
           discoverUsage},
      {{"calibrate", "-ms", "quick", "cpu"},
       "Error: Unknown option '-ms'\n   or: Missing value for '-m <mode>' in '-ms'\n"
       "Usage: orvane calibrate [--mode <mode>] [--stress <stress>] [--reset]\n"
       "  See 'orvane calibrate --help' for more information.\n"},
      {{"watch", "-profile", "silent"},
       "Error: Unknown option '-profile'. Did you mean '--profile'?\n   or: Missing value for "
       "'-p <profile>' in '-profile'\n" +
           watchUsage},
      {{"set", "1", "-hf"},
       "Error: Unknown option '-hf'. Did you mean '--fan'?\n   or: Missing value for '-f "
       "<fan>' in '-hf'\n" +
           setUsage},
      {{"watch", "--json=yes"},
       "Error: The option '--json' does not take any value, but 'yes' was specified.\n" +
           watchUsage},
      {{"max", "--help=all"},
       "Error: The option '--help' does not take any value, but 'all' was specified.\n"
       "Usage: orvane max\n  See 'orvane max --help' for more information.\n"},
      {{"frob"}, "Error: Unexpected argument 'frob'\n" + rootUsage},
      {{"set", "1", "2"}, "Error: Unexpected argument '2'\n" + setUsage},
      {{"max", "a", "b"},
       "Error: 2 unexpected arguments: 'a', 'b'\nUsage: orvane max\n  See 'orvane max --help' "
       "for more information.\n"},
      {{"frob", "--", "max", "c"},
       "Error: 3 unexpected arguments: 'frob', 'max', 'c'\n" + rootUsage},
      {{"set"}, "Error: Missing expected argument '<rpm>'\nHelp:  <rpm>  Target RPM\n" + setUsage},
      {{"set", "2000", "--fan", "12"},
       "Error: The value '12' is invalid for '--fan <fan>'\nHelp:  --fan <fan>  Fan index "
       "(default: all fans)\n" +
           setUsage},
      {{"set", "2000", "-f", "12"},
       "Error: The value '12' is invalid for '-f <fan>'\nHelp:  -f <fan>  Fan index (default: "
       "all fans)\n" +
           setUsage},
      {{"set", "1", "--fan=-1"},
       "Error: The value '-1' is invalid for '--fan <fan>'\nHelp:  --fan <fan>  Fan index "
       "(default: all fans)\n" +
           setUsage},
      {{"watch", "-i", "1,5"},
       "Error: The value '1,5' is invalid for '-i <interval>'\nHelp:  -i <interval>  Poll "
       "interval in seconds (default 0.1 = 100ms)\n" +
           watchUsage},
      {{"set", "abc"},
       "Error: The value 'abc' is invalid for '<rpm>'\nHelp:  <rpm>  Target RPM\n" + setUsage},
      {{"set", "9223372036854775808"},
       "Error: The value '9223372036854775808' is invalid for '<rpm>'\nHelp:  <rpm>  Target "
       "RPM\n" +
           setUsage},
      {{"--generate-completion-script=tcsh"},
       "Error: Can't generate completion scripts for 'tcsh'.\n" + shells + rootUsage},
      {{"max", "--generate-completion-script", "-h"},
       "Error: Can't generate completion scripts for 'sh'.\n" + shells + rootUsage,
       "/bin/sh"},
      {{"--generate-completion-script"},
       "Error: Can't generate completion scripts for 'tcsh'.\n" + shells + rootUsage,
       "/bin/tcsh"},
      {{"--generate-completion-script"},
       "Error: Can't autodetect a supported shell.\n" + shells + rootUsage},
      {{"--generate-completion-script"},
       "Error: Can't autodetect a supported shell.\n" + shells + rootUsage,
       ""},
  };
  // Each case runs the whole program, and no case may reach the SMC.
  for (const Case& c : cases) {
    ParserEnvironment env;
    env.shell = c.shell;
    Printed p = run(c.args, env);
    EXPECT_EQ(p.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.status, 64);
    EXPECT_EQ(p.smcCalls, 0u);
  }
}

TEST(Parser, NumbersMustBeTheWholeWord) {
  // Words a number-typed option refuses. "--rate=--" attaches "--" as the value.
  for (const char* word : {"", " 1", "1 ", "1.5x", "1,5", "--", "0x"}) {
    ParseOutcome o = parseCommandLine({"log", "--rate=" + std::string(word)}, {});
    EXPECT_FALSE(o.command) << '"' << word << '"';
    EXPECT_EQ(o.exitStatus, 64);
  }
  // After "--", words a whole-number positional refuses, including exponents, doubled signs and
  // hex.
  for (const char* word : {"", "+", "-", "1.0", "1e3", "+-1", "0x10", " 7"}) {
    ParseOutcome o = parseCommandLine({"set", "--", word}, {});
    EXPECT_FALSE(o.command) << '"' << word << '"';
  }
  // An exponent is accepted for a number type, though not for an integer.
  EXPECT_EQ(parsed<Log>({"log", "-r", "1e3"}).rate, 1000.0);
  EXPECT_EQ(parsed<Log>({"log", "-r=-0.5"}).rate, -0.5);
  EXPECT_EQ(parsed<Log>({"log", "-r", "-0.5"}).rate, -0.5);
}

TEST(Parser, BuiltInRequestsOutrankSomeErrorsAndNotOthers) {
  // Help despite the missing <rpm>; the invalid value despite the help request.
  Printed p = run({"set", "-h"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out.substr(0, 41), "OVERVIEW: Set fan speed to a specific RPM");
  EXPECT_EQ(p.err, "");
  // An invalid value throws while the words are read, before finish, so it beats the later -h.
  p = run({"set", "abc", "-h"});
  EXPECT_EQ(p.status, 64);
  EXPECT_EQ(p.err.substr(0, 47), "Error: The value 'abc' is invalid for '<rpm>'\nH");
  EXPECT_EQ(p.out, "");

  p = run({"max", "--version"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "0.1.0\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.smcCalls, 0u);

  std::string setHelp = run({"set", "--help"}).out;
  std::string rootHelp = run({"--help"}).out;
  std::string dump = run({"--experimental-dump-help"}).out;
  struct Case {
    std::vector<std::string> args;
    const std::string& out;
  };
  // Help beats version; --help-hidden prints the same text as --help; the dump beats version. An
  // unknown option or surplus word is kept back while help or version is printed. "-x set -h"
  // prints set's help, and "--version help set" starts the help walk.
  const Case wins[] = {
      {{"set", "--version", "--help"}, setHelp},
      {{"set", "--help-hidden", "--experimental-dump-help"}, setHelp},
      {{"--version", "--experimental-dump-help"}, dump},
      {{"watch", "--bogus", "extra", "-h", "--version"}, run({"watch", "-h"}).out},
      {{"-x", "set", "-h"}, setHelp},
      {{"frob", "-h"}, rootHelp},
      {{"--version", "help", "set"}, setHelp},
      {{"max", "x", "--version"}, run({"--version"}).out},
      {{"set", "--version"}, run({"--version"}).out},
  };
  for (const Case& c : wins) {
    p = run(c.args);
    EXPECT_EQ(p.status, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.err, "");
  }
  // Each of these throws while the words are read: a missing value, an invalid fan index, a split
  // refusal, a value given to a flag, and a group letter with no value.
  const std::vector<std::string> loses[] = {
      {"set", "1", "-h", "--fan"},
      {"set", "-h", "2", "--fan", "10"},
      {"-h", "---x"},
      {"watch", "--json=1", "--help"},
      {"discover", "-hf"},
  };
  for (const auto& args : loses) {
    p = run(args);
    EXPECT_EQ(p.status, 64) << ::testing::PrintToString(args);
    EXPECT_EQ(p.out, "");
  }

  // The completion request comes before any command is parsed, but after the split.
  p = run({"set", "abc", "--generate-completion-script", "bash"});
  EXPECT_EQ(p.status, 0);
  EXPECT_NE(p.out.find("complete -F"), std::string::npos);
  // The split refusal of "---x" comes before the completion request.
  EXPECT_EQ(run({"--generate-completion-script", "bash", "---x"}).status, 64);
  // After "--" the request is a plain word, and so a surplus one.
  EXPECT_EQ(run({"--", "--generate-completion-script=bash"}).err,
            "Error: Unexpected argument '--generate-completion-script=bash'\n" + rootUsage);

  // The completion entry answers nothing.
  p = run({"---completion", "--", "orvane", "wat"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
}

TEST(Parser, HelpWalkPrintsTheDeepestNamedSubcommand) {
  std::string rootHelp = run({}).out;
  EXPECT_EQ(rootHelp.substr(0, 50), "OVERVIEW: Fan control for Apple Silicon MacBooks\n\n");
  // With no subcommand named, each of these prints the root's help: "help nosuch" and "help -x"
  // stop the walk at once.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--help-hidden"}, {"help"}, {"help", "nosuch"}, {"help", "-x"}}) {
    Printed p = run(args);
    EXPECT_EQ(p.out, rootHelp) << ::testing::PrintToString(args);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
  }
  std::string setHelp = run({"set", "-h"}).out;
  EXPECT_EQ(run({"help", "set"}).out, setHelp);
  // The walk stops at "max", which names no subcommand of set.
  EXPECT_EQ(run({"help", "set", "max"}).out, setHelp);
  EXPECT_EQ(run({"help", "watch"}).out, run({"watch", "--help"}).out);
  EXPECT_EQ(run({"help", "set"}).status, 0);
}

// A small tree of our own for rules the real tree cannot show.
void noStore(Command&, const ParsedValue&) {}
// Writes into a Watch while makeMax makes a Max, so std::get throws std::bad_variant_access inside
// the parser's store.
void wrongStore(Command& c, const ParsedValue& v) { std::get<Watch>(c).profile = v.text; }
Command makeMax() { return Max{}; }
// "alphb" comes before "alpha", so a word 1 edit from each shows which one a tie picks.
constexpr ArgumentEntry tieArguments[] = {
    {ArgumentKind::flag, "gamma", false, ValueType::none, "g", "", false, noStore},
    {ArgumentKind::flag, "alphb", false, ValueType::none, "b", "", false, noStore},
    {ArgumentKind::flag, "alpha", false, ValueType::none, "a", "", false, noStore},
};
constexpr ArgumentEntry brokenArguments[] = {
    {ArgumentKind::positional, "name", false, ValueType::text, "", "", true, wrongStore},
};
// A root with two subcommands, built only for these tests.
constexpr CommandNode testSubcommands[] = {
    {"tie", "Ties", tieArguments, makeMax},
    {"broken", "Stores into the wrong command", brokenArguments, makeMax},
};
constexpr CommandNode testRoot{"tool",  "A test tool",   {},
                               nullptr, testSubcommands, std::size(testSubcommands)};

TEST(Parser, SuggestsTheNearestLongNameAndTheEarliestOnATie) {
  auto message = [](const std::string& word) {
    // Only the first line of the error block, the one that carries the suggestion.
    std::string text = parseCommandLine({"tie", word}, {}, testRoot).text;
    return text.substr(0, text.find('\n'));
  };
  // "--alphz" is 1 from both "--alphb" and "--alpha", and the earlier one wins. "--gxyza" is 3
  // from "--gamma" and is suggested; "--gwxyz" is 4 and is not. "-a" is too short for any
  // suggestion.
  EXPECT_EQ(message("--alphz"), "Error: Unknown option '--alphz'. Did you mean '--alphb'?");
  EXPECT_EQ(message("--alpa"), "Error: Unknown option '--alpa'. Did you mean '--alpha'?");
  EXPECT_EQ(message("--gxyza"), "Error: Unknown option '--gxyza'. Did you mean '--gamma'?");
  EXPECT_EQ(message("--gwxyz"), "Error: Unknown option '--gwxyz'");
  EXPECT_EQ(message("-a"), "Error: Unknown option '-a'");
  // No help line for an argument without help text.
  EXPECT_EQ(parseCommandLine({"broken"}, {}, testRoot).text,
            "Error: Missing expected argument '<name>'\nUsage: tool broken <name>\n  See 'tool "
            "broken --help' for more information.");
}

TEST(Parser, InconsistentTreeIsAnInternalError) {
  // Storing "x" runs wrongStore, whose exception becomes the internal error. The usage line is
  // broken's because the parser had already selected it.
  ParseOutcome o = parseCommandLine({"broken", "x"}, {}, testRoot);
  EXPECT_EQ(o.text,
            "Error: Internal error. Invalid state while parsing command-line arguments.\n"
            "Usage: tool broken <name>\n  See 'tool broken --help' for more information.");
  EXPECT_TRUE(o.toStandardError);
  EXPECT_EQ(o.exitStatus, 64);
}

TEST(Parser, UsageErrorBlockUsesTheRoot) {
  EXPECT_EQ(usageErrorBlock("Run with sudo: sudo orvane install"),
            "Error: Run with sudo: sudo orvane install\nUsage: orvane <subcommand>\n"
            "  See 'orvane --help' for more information.");
  // An empty message gives no "Error:" line, only the usage lines.
  EXPECT_EQ(usageErrorBlock(""),
            "Usage: orvane <subcommand>\n  See 'orvane --help' for more information.");
}

TEST(Parser, HelpDumpDescribesTheWholeTreeWithSortedKeys) {
  // Asked from set, the dump still describes the whole tree from the root.
  Printed p = run({"set", "--experimental-dump-help"});
  ASSERT_EQ(p.status, 0);
  auto doc = nlohmann::ordered_json::parse(p.out);
  std::function<void(const nlohmann::ordered_json&)> expectSorted =
      [&](const nlohmann::ordered_json& j) {
        if (j.is_object()) {
          std::string previous;
          for (auto& [key, value] : j.items()) {
            // previous starts empty, so each first key must also be non-empty, and every later key
            // must sort after the one before it.
            EXPECT_LT(previous, key);
            previous = key;
            expectSorted(value);
          }
        } else if (j.is_array()) {
          for (const auto& e : j) expectSorted(e);
        }
      };
  expectSorted(doc);
  EXPECT_EQ(doc["name"], "orvane");
  EXPECT_EQ(doc["version"], "0.1.0");
  EXPECT_EQ(doc["usage"], "orvane <subcommand>");
  std::vector<std::string> names;
  for (const auto& sub : doc["subcommands"]) names.push_back(sub["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"max", "auto", "set", "status", "discover", "watch",
                                      "calibrate", "log", "install", "uninstall", "daemon"}));
  // Index 5 is watch, by the order checked just above.
  const auto& watch = doc["subcommands"][5];
  EXPECT_EQ(watch["usage"], "orvane watch [--profile <profile>] [--interval <interval>] [--json]");
  EXPECT_EQ(watch["arguments"][0]["names"], nlohmann::ordered_json({"-p", "--profile"}));
  EXPECT_EQ(watch["arguments"][0]["default"], "balanced");
  EXPECT_EQ(watch["arguments"][2]["kind"], "flag");
  EXPECT_EQ(doc["subcommands"][2]["arguments"][0]["required"], true);
}

// Built executable: a parse error ends the program before the SMC is opened.
TEST(ParserEndToEnd, ParseErrorsNeverTouchTheSmc) {
  testing::TempDir dir;
  auto machine = dir.path() / "machine.json";
  const std::string text =
      R"({"model": "Mac15,9", "keys": [
  {"key": "FNum", "type": "ui8 ", "bytes": "02", "failInfo": true, "failRead": true},
  {"key": "Ftst", "type": "ui8 ", "bytes": "00", "failInfo": true, "failRead": true},
  {"key": "F0Ac", "type": "flt ", "bytes": "00401c45", "failInfo": true, "failRead": true}
]})";
  std::ofstream(machine) << text;
  auto fileText = [&] {
    std::ifstream in(machine);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Points the program at the emulated machine file, and its system root and home at the temporary
  // directory.
  const std::map<std::string, std::string> env{{"ORVANE_SMC_EMULATOR", machine.string()},
                                               {"ORVANE_SYSTEM_ROOT", dir.path().string()},
                                               {"HOME", dir.path().string()}};

  // The machine refuses every call.
  auto r = testing::runOrvane({"status"}, env);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos);

  r = testing::runOrvane({"set", "2000", "--fan", "12"}, env);
  EXPECT_EQ(r.exitStatus, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: The value '12' is invalid for '--fan <fan>'\nHelp:  --fan <fan>  Fan index "
            "(default: all fans)\n" +
                setUsage);
  r = testing::runOrvane({"max", "now"}, env);
  EXPECT_EQ(r.exitStatus, 64);
  EXPECT_EQ(r.err,
            "Error: Unexpected argument 'now'\nUsage: orvane max\n  See 'orvane max "
            "--help' for more information.\n");
  r = testing::runOrvane({"max", "--version"}, env);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "0.1.0\n");
  EXPECT_EQ(r.err, "");
  // After all four runs, the machine file still reads back exactly as written.
  EXPECT_EQ(fileText(), text);
}

}  // namespace
}  // namespace orvane::cli
