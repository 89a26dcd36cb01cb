/*
 * Builds the command tree that `rootCommand` hands out: one argument table per subcommand, the
 * eleven subcommand nodes, and the root that points at them. Each argument's `store` lambda calls
 * `std::get` on the `Command` variant. It therefore expects the alternative that the owning node's
 * `make` produced, and any other alternative throws `std::bad_variant_access`. The long and short
 * option spellings are derived from `field` and are not stored anywhere. Lookups go through
 * `findSubcommand`, and `pathText` turns a parsed path into words.
 */
#include "cli/command_tree.h"

#include <cctype>
#include <iterator>

namespace orvane::cli {
namespace {

using K = ArgumentKind;
using T = ValueType;

// The tables are constant-initialised: no start-up work before `main`.
constexpr ArgumentEntry setArguments[] = {
    {K::positional, "rpm", false, T::integer, "Target RPM", "", true,
     [](Command& c, const ParsedValue& v) { std::get<SetSpeed>(c).rpm = v.integer; }},
    {K::option, "fan", true, T::fanIndex, "Fan index (default: all fans)", "", false,
     [](Command& c, const ParsedValue& v) { std::get<SetSpeed>(c).fan = v.integer; }},
};

// Neither option shows a default in help, so `defaultText` is empty and the `Discover` fields stay
// unset optionals unless given.
constexpr ArgumentEntry discoverArguments[] = {
    {K::option, "filter", true, T::text, "Filter keys by prefix (e.g., F for fans, T for temps)",
     "", false, [](Command& c, const ParsedValue& v) { std::get<Discover>(c).filter = v.text; }},
    {K::option, "output", true, T::text, "Write output to file", "", false,
     [](Command& c, const ParsedValue& v) { std::get<Discover>(c).output = v.text; }},
};

// The help texts "balanced" and "0.1" repeat the initialisers of `Watch` in commands.h. Help shows
// the text, not the value, so both must be changed together.
constexpr ArgumentEntry watchArguments[] = {
    {K::option, "profile", true, T::text, "Profile: silent, balanced, performance, max", "balanced",
     false, [](Command& c, const ParsedValue& v) { std::get<Watch>(c).profile = v.text; }},
    {K::option, "interval", true, T::number, "Poll interval in seconds (default 0.1 = 100ms)",
     "0.1", false,
     [](Command& c, const ParsedValue& v) { std::get<Watch>(c).interval = v.number; }},
    {K::flag, "json", false, T::none, "Output JSON on each update", "", false,
     [](Command& c, const ParsedValue&) { std::get<Watch>(c).json = true; }},
};

// The help defaults "standard" and "combined" repeat the `Calibrate` field initialisers.
constexpr ArgumentEntry calibrateArguments[] = {
    {K::option, "mode", true, T::text,
     "Calibration mode: quick (~14 min), standard (~32 min), optimized (until stable)", "standard",
     false, [](Command& c, const ParsedValue& v) { std::get<Calibrate>(c).mode = v.text; }},
    {K::option, "stress", true, T::text, "Stress type: combined (CPU+GPU, default), cpu, gpu",
     "combined", false,
     [](Command& c, const ParsedValue& v) { std::get<Calibrate>(c).stress = v.text; }},
    {K::flag, "reset", false, T::none, "Clear calibration data and start fresh", "", false,
     [](Command& c, const ParsedValue&) { std::get<Calibrate>(c).reset = true; }},
};

// The field "noExpire" is spelt `--no-expire` on the command line, because `longName` splits at
// its capital letter.
constexpr ArgumentEntry logArguments[] = {
    {K::option, "rate", true, T::number, "Sample rate in Hz (default: 1)", "1.0", false,
     [](Command& c, const ParsedValue& v) { std::get<Log>(c).rate = v.number; }},
    {K::option, "duration", true, T::text, "Duration (e.g., 1h, 30m, 60s). Omit for indefinite.",
     "", false, [](Command& c, const ParsedValue& v) { std::get<Log>(c).duration = v.text; }},
    {K::option, "output", true, T::text,
     "Output directory (default: ~/Library/Application Support/Orvane/logs)", "", false,
     [](Command& c, const ParsedValue& v) { std::get<Log>(c).output = v.text; }},
    {K::flag, "noExpire", false, T::none, "Keep logs permanently (default: auto-delete after 24h)",
     "", false, [](Command& c, const ParsedValue&) { std::get<Log>(c).noExpire = true; }},
};

// Returns the chosen alternative with its member defaults, before any argument is stored into it.
// Each node keeps the address of one instantiation in its `make` pointer.
template <typename C>
Command make() {
  return C{};
}

// This order is the order in which the completion scripts list the subcommands. `findSubcommand`
// returns the first name match, so names must stay distinct.
constexpr CommandNode rootSubcommands[] = {
    {"max", "Set all fans to maximum speed", {}, make<Max>},
    {"auto", "Reset fans to Apple defaults", {}, make<Auto>},
    {"set", "Set fan speed to a specific RPM", setArguments, make<SetSpeed>},
    {"status", "Print current fan speeds and temperatures as JSON", {}, make<Status>},
    {"discover", "Dump all SMC keys (run first on new hardware)", discoverArguments,
     make<Discover>},
    {"watch", "Monitor temps and auto-adjust fans based on a profile", watchArguments, make<Watch>},
    {"calibrate", "Measure this machine's thermal characteristics for the Smart profile",
     calibrateArguments, make<Calibrate>},
    {"log", "Record thermal data to CSV for research and analysis", logArguments, make<Log>},
    {"install", "Install the background daemon (one-time, requires sudo)", {}, make<Install>},
    {"uninstall", "Remove the background daemon", {}, make<Uninstall>},
    {"daemon", "Run the privileged socket server (called by launchd)", {}, make<Daemon>},
};

// `std::size` keeps the count in step with the array when an entry is added. `make` is null
// because the root is not itself a runnable command.
constexpr CommandNode rootNode{"orvane",
                               "Fan control for Apple Silicon MacBooks",
                               {},
                               nullptr,
                               rootSubcommands,
                               std::size(rootSubcommands)};

}  // namespace

// Works through `field` one character at a time. For example, "noExpire" gives "--no-expire" and
// "fan" gives "--fan", while a positional such as "rpm" gives an empty string.
std::string ArgumentEntry::longName() const {
  if (kind == ArgumentKind::positional) return {};
  std::string name = "--";
  for (char c : field) {
    // The cast to `unsigned char` keeps `isupper`/`tolower` defined for bytes above 127.
    if (std::isupper(static_cast<unsigned char>(c))) {
      name += '-';
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      name += c;
    }
  }
  return name;
}

std::string ArgumentEntry::shortName() const {
  // "fan" gives "-f". A flag entry, whose `hasShortName` is false, gives an empty string.
  if (!hasShortName || field.empty()) return {};
  return std::string{'-', field[0]};
}

// Linear, case-sensitive exact match over the node's own children only. It returns null for an
// unknown word, and also for "help", which is not in the table.
const CommandNode* CommandNode::findSubcommand(std::string_view word) const {
  for (const CommandNode& sub : subcommands()) {
    if (sub.name == word) return &sub;
  }
  return nullptr;
}

// The root and `set` give "orvane set"; an empty path gives an empty string.
std::string pathText(const CommandPath& path) {
  std::string text;
  for (const CommandNode* command : path) {
    if (!text.empty()) text += ' ';
    text += command->name;
  }
  return text;
}

// The node is a namespace-scope constant, so the reference stays valid for the whole program.
const CommandNode& rootCommand() { return rootNode; }

}  // namespace orvane::cli
