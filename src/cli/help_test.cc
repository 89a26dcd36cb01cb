/*
 * Checks help output against exact expected texts: the root page at widths 80 and 120, every
 * subcommand page at 80, the branches of wrapText, the choice of screen width, and the built
 * executable. printedHelp runs the command in-process against a fake platform. It passes COLUMNS
 * and the terminal width through ParserEnvironment and requires exit status 0 and nothing on
 * standard error.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/parser.h"
#include "cli/run_main.h"
#include "test_support.h"

namespace orvane::cli {
namespace {

// What `orvane <args>` prints on standard output, with COLUMNS and the terminal width given.
std::string printedHelp(const std::vector<std::string>& args, std::optional<std::string> columns,
                        int terminalWidth = 0) {
  // Each call builds a fresh fake platform and fresh streams, so cases share no state.
  testing::FakePlatform fake;
  std::ostringstream out, err;
  CommandContext ctx{fake.platform, EventLog(fake.platform), out, err};
  ParserEnvironment env;
  env.columns = std::move(columns);
  env.terminalWidth = terminalWidth;
  // Printing help counts as success, so any other status or any error text fails the calling test.
  EXPECT_EQ(runMain(args, env, ctx), 0);
  EXPECT_EQ(err.str(), "");
  return out.str();
}

// At width 80 the text column is 54 wide, so the calibrate and install abstracts wrap onto an
// indented second line. The final line break after the hint is the one printing adds.
const std::string rootHelp80 = R"(OVERVIEW: Fan control for Apple Silicon MacBooks

USAGE: orvane <subcommand>

OPTIONS:
  --version               Show the version.
  -h, --help              Show help information.

SUBCOMMANDS:
  max                     Set all fans to maximum speed
  auto                    Reset fans to Apple defaults
  set                     Set fan speed to a specific RPM
  status                  Print current fan speeds and temperatures as JSON
  discover                Dump all SMC keys (run first on new hardware)
  watch                   Monitor temps and auto-adjust fans based on a profile
  calibrate               Measure this machine's thermal characteristics for
                          the Smart profile
  log                     Record thermal data to CSV for research and analysis
  install                 Install the background daemon (one-time, requires
                          sudo)
  uninstall               Remove the background daemon
  daemon                  Run the privileged socket server (called by launchd)

  See 'orvane help <subcommand>' for detailed help.
)";

// At width 120 every abstract fits on its entry's line.
const std::string rootHelp120 = R"(OVERVIEW: Fan control for Apple Silicon MacBooks

USAGE: orvane <subcommand>

OPTIONS:
  --version               Show the version.
  -h, --help              Show help information.

SUBCOMMANDS:
  max                     Set all fans to maximum speed
  auto                    Reset fans to Apple defaults
  set                     Set fan speed to a specific RPM
  status                  Print current fan speeds and temperatures as JSON
  discover                Dump all SMC keys (run first on new hardware)
  watch                   Monitor temps and auto-adjust fans based on a profile
  calibrate               Measure this machine's thermal characteristics for the Smart profile
  log                     Record thermal data to CSV for research and analysis
  install                 Install the background daemon (one-time, requires sudo)
  uninstall               Remove the background daemon
  daemon                  Run the privileged socket server (called by launchd)

  See 'orvane help <subcommand>' for detailed help.
)";

TEST(Help, RootHelpWrapsToTheScreenWidth) {
  // With no arguments the root help is printed. With neither COLUMNS nor a terminal width the page
  // is 80 wide.
  EXPECT_EQ(printedHelp({}, std::nullopt), rootHelp80);
  // COLUMNS wins over the terminal width: 80 is used although the terminal reports 120.
  EXPECT_EQ(printedHelp({"--help"}, "80", 120), rootHelp80);
  EXPECT_EQ(printedHelp({"-h"}, "120"), rootHelp120);
  // The 'help' subcommand without a name prints the same root page as --help.
  EXPECT_EQ(printedHelp({"help"}, std::nullopt, 120), rootHelp120);
  // A COLUMNS that is no whole number gives way to the terminal, then to 80.
  for (const char* columns : {"wide", "120x", "", "1.2e2"}) {
    EXPECT_EQ(printedHelp({}, columns, 120), rootHelp120) << columns;
    EXPECT_EQ(printedHelp({}, columns, 0), rootHelp80) << columns;
  }
}

TEST(Help, EverySubcommandAtWidth80) {
  // The trailing empty line: the help ends with its last entry's line break, printing adds one.
  const std::pair<std::string, std::string> cases[] = {
      {"max", R"(OVERVIEW: Set all fans to maximum speed

USAGE: orvane max

OPTIONS:
  --version               Show the version.
  -h, --help              Show help information.

)"},
      {"auto", R"(OVERVIEW: Reset fans to Apple defaults

USAGE: orvane auto

OPTIONS:
  --version               Show the version.
  -h, --help              Show help information.

)"},
      {"set", R"(OVERVIEW: Set fan speed to a specific RPM

USAGE: orvane set <rpm> [--fan <fan>]

ARGUMENTS:
  <rpm>                   Target RPM

OPTIONS:
  -f, --fan <fan>         Fan index (default: all fans)
  --version               Show the version.
  -h, --help              Show help information.

)"},
      {"status", R"(OVERVIEW: Print current fan speeds and temperatures as JSON

USAGE: orvane status

OPTIONS:
  --version               Show the version.
  -h, --help              Show help information.

)"},
      {"discover", R"(OVERVIEW: Dump all SMC keys (run first on new hardware)

USAGE: orvane discover [--filter <filter>] [--output <output>]

OPTIONS:
  -f, --filter <filter>   Filter keys by prefix (e.g., F for fans, T for temps)
  -o, --output <output>   Write output to file
  --version               Show the version.
  -h, --help              Show help information.

)"},
      // Label of 25 characters: the text follows after one blank; of 27: on the next line.
      {"watch", R"(OVERVIEW: Monitor temps and auto-adjust fans based on a profile

USAGE: orvane watch [--profile <profile>] [--interval <interval>] [--json]

OPTIONS:
  -p, --profile <profile> Profile: silent, balanced, performance, max (default:
                          balanced)
  -i, --interval <interval>
                          Poll interval in seconds (default 0.1 = 100ms)
                          (default: 0.1)
  --json                  Output JSON on each update
  --version               Show the version.
  -h, --help              Show help information.

)"},
      // "min)," ends exactly at the 54th character of the text column and moves down.
      {"calibrate",
       R"(OVERVIEW: Measure this machine's thermal characteristics for the Smart profile

USAGE: orvane calibrate [--mode <mode>] [--stress <stress>] [--reset]

OPTIONS:
  -m, --mode <mode>       Calibration mode: quick (~14 min), standard (~32
                          min), optimized (until stable) (default: standard)
  -s, --stress <stress>   Stress type: combined (CPU+GPU, default), cpu, gpu
                          (default: combined)
  --reset                 Clear calibration data and start fresh
  --version               Show the version.
  -h, --help              Show help information.

)"},
      // The default suffix is added although the help text names the default.
      {"log", R"(OVERVIEW: Record thermal data to CSV for research and analysis

USAGE: orvane log [--rate <rate>] [--duration <duration>] [--output <output>] [--no-expire]

OPTIONS:
  -r, --rate <rate>       Sample rate in Hz (default: 1) (default: 1.0)
  -d, --duration <duration>
                          Duration (e.g., 1h, 30m, 60s). Omit for indefinite.
  -o, --output <output>   Output directory (default: ~/Library/Application
                          Support/Orvane/logs)
  --no-expire             Keep logs permanently (default: auto-delete after 24h)
  --version               Show the version.
  -h, --help              Show help information.

)"},
      {"install", R"(OVERVIEW: Install the background daemon (one-time, requires sudo)

USAGE: orvane install

OPTIONS:
  --version               Show the version.
  -h, --help              Show help information.

)"},
      {"uninstall", R"(OVERVIEW: Remove the background daemon

USAGE: orvane uninstall

OPTIONS:
  --version               Show the version.
  -h, --help              Show help information.

)"},
      {"daemon", R"(OVERVIEW: Run the privileged socket server (called by launchd)

USAGE: orvane daemon

OPTIONS:
  --version               Show the version.
  -h, --help              Show help information.

)"},
  };
  // Both '<name> --help' and 'help <name>' must give the identical page.
  for (const auto& [name, help] : cases) {
    EXPECT_EQ(printedHelp({name, "--help"}, std::nullopt), help) << name;
    EXPECT_EQ(printedHelp({"help", name}, std::nullopt), help) << name;
  }
}

// At width 26 the 26-blank column leaves wrapText nothing, so entries keep only their labels. The
// overview, wrapped at indent 0, still breaks: its 26-character chunk 'OVERVIEW: Set all fans to '
// ends in a blank, giving 'OVERVIEW: Set all fans to' and then 'maximum speed'.
TEST(Help, WithoutRoomForTheTextColumnOnlyLabelsRemain) {
  // No room for the text column: labels only.
  EXPECT_EQ(printedHelp({"max", "-h"}, "26"),
            "OVERVIEW: Set all fans to\nmaximum speed\n\nUSAGE: orvane max\n\nOPTIONS:\n"
            "  --version\n  -h, --help\n\n");
}

// Each case exercises one branch of wrapText. For 'ab cd\nef gh ij' at width 7 and indent 2 the
// column is 5. 'ab cd' breaks at its blank. The chunk 'cd\nef' ends a line at the break. 'ef gh'
// fills all 5 columns with text still left, so it breaks after 'ef'. 'gh ij' then ends the text.
TEST(Help, WrapFollowsItsSteps) {
  struct Case {
    std::string text;
    int width, indent;
    std::string wrapped;
  };
  // The two-blank indent that every non-empty line receives at indent 2.
  const std::string i2 = "  ";
  const Case cases[] = {
      {"aaa bbb ccc", 7, 0, "aaa\nbbb ccc"},      // a word ending at the c-th character moves
      {"aaa bbb ccc", 8, 0, "aaa bbb\nccc"},      // the blank after it fits
      {"abcdefghij kl", 5, 0, "abcdefghij\nkl"},  // a word longer than a line stays whole
      {"abcdefghij", 5, 0, "abcdefghij"},
      {"ab\n\ncd ef", 12, 2, i2 + "ab\n\n" + i2 + "cd ef"},  // line breaks kept, empty lines too
      {"ab cd\nef gh ij", 7, 2, i2 + "ab\n" + i2 + "cd\n" + i2 + "ef\n" + i2 + "gh ij"},
      {"one two", 3, 3, ""},  // no column left
      {"", 10, 2, ""},
      {"x", 4, 2, i2 + "x"},
  };
  for (const Case& c : cases) {
    // On failure, the message names the input text and the width of the case.
    EXPECT_EQ(wrapText(c.text, c.width, c.indent), c.wrapped) << c.text << " @" << c.width;
  }
}

// COLUMNS, when it is a whole number, wins over the terminal width, which wins over 80. A leading
// '+' is accepted, but a trailing blank makes COLUMNS invalid, so the terminal's 132 is used.
TEST(Help, ScreenWidthSources) {
  ParserEnvironment env;
  EXPECT_EQ(screenWidth(env), 80);
  env.terminalWidth = 132;
  EXPECT_EQ(screenWidth(env), 132);
  env.columns = "100";
  EXPECT_EQ(screenWidth(env), 100);
  env.columns = "+90";
  EXPECT_EQ(screenWidth(env), 90);
  env.columns = "100 ";
  EXPECT_EQ(screenWidth(env), 132);
}

// Runs the built executable with its standard output captured. There is then no terminal width, so
// a non-numeric COLUMNS leaves the default of 80.
TEST(HelpEndToEnd, BuiltExecutablePrintsHelpAndVersion) {
  auto r = testing::runOrvane({"--help"}, {{"COLUMNS", "not-a-number"}});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, rootHelp80) << "stdout is a file: no terminal width";
  EXPECT_EQ(r.err, "");
  r = testing::runOrvane({"help", "status"}, {{"COLUMNS", "120"}});
  // The 61 characters are the 59-character overview line and the blank line after it. At 120
  // columns the overview does not wrap.
  EXPECT_EQ(r.out.substr(0, 61), "OVERVIEW: Print current fan speeds and temperatures as JSON\n\n");
  // A subcommand page ends with its last entry's line break, and printing adds one more.
  EXPECT_EQ(r.out.substr(r.out.size() - 3), ".\n\n");
}

}  // namespace
}  // namespace orvane::cli
