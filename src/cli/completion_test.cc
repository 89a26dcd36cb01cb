// The completion scripts loaded into the real shells: what each offers on a command line.
#include "cli/completion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "test_support.h"

namespace orvane::cli {
namespace {

// Completes a command line in bash the way readline does: the words, the cursor word, and
// the function that the script registered for `orvane`.
constexpr const char* bashDriver = R"(source "$1" || exit 2
registration=$(complete -p orvane) || exit 3
fn=${registration##*-F }
fn=${fn%% *}
line=$2
read -ra COMP_WORDS <<< "$line"
[[ $line == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE=$line
COMP_POINT=${#line}
"$fn" orvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
(( ${#COMPREPLY[@]} )) && printf '%s\n' "${COMPREPLY[@]}"
exit 0
)";

// Types the command line and a Tab into an interactive zsh on a pseudo-terminal, with the
// completion system loaded, and writes every match it adds to the file $3. The script $1 is
// sourced, or autoloaded when $1 is a directory for fpath; $4 caches the function table.
constexpr const char* zshDriver = R"(zmodload zsh/zpty || exit 2
zpty z zsh -f -i || exit 2
zpty -w z "PS1='' RPS1=''; export OUT=${(q)3}"
if [[ -d $1 ]]; then
  zpty -w z "fpath=(${(q)1} \$fpath); autoload -Uz compinit && compinit -u -d ${(q)4}"
else
  zpty -w z "autoload -Uz compinit && compinit -u -d ${(q)4} && source ${(q)1}"
fi
zpty -w z 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a matches
  builtin compadd -O matches "$@"
  (( $#matches )) && print -rl -- $matches >> $OUT
  builtin compadd "$@"
}'
zpty -w z 'finished() { print -- "__COMPLETION""_DONE__" }; comppostfuncs=(finished)'
zpty -w z 'bindkey "^I" complete-word'
zpty -w -n z "$2"$'\t'
zpty -r z reply '*__COMPLETION_DONE__*' || exit 3
zpty -d z
)";

// Wraps `s` in single quotes for sh, turning each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Reads the whole file. A file the shell never wrote reads as empty, which gives no matches.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One word per line. The set drops duplicates and empty lines. With `firstFieldOnly`, fish's
// "word<Tab>description" lines keep only the word; a line without a tab stays whole.
std::set<std::string> wordsOf(const std::string& lines, bool firstFieldOnly) {
  std::set<std::string> words;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (firstFieldOnly) line = line.substr(0, line.find('\t'));
    if (!line.empty()) words.insert(line);
  }
  return words;
}

// Parameterized by shell name. `SetUp` has the program print the script for that shell and saves
// it in a temporary directory, beside the bash or zsh driver.
class CompletionScript : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto r = testing::runOrvane({"--generate-completion-script", GetParam()});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // The printed script ends with a line break.
    ASSERT_EQ(r.out.back(), '\n');
    script_ = dir_.path() / ("orvane." + GetParam());
    std::ofstream(script_) << r.out;
    std::ofstream(dir_.path() / "driver") << (GetParam() == "bash" ? bashDriver : zshDriver);
  }

  // What the shell offers for `line` with the script loaded (from fpath for `fromFpath`).
  std::set<std::string> offered(const std::string& line, bool fromFpath = false) {
    // Every shell run gets the temporary directory as its HOME.
    const std::string home = "HOME=" + quoted(dir_.path().string()) + " ";
    std::string command;
    auto out = dir_.path() / "matches";
    // The zsh driver appends with `>>`, so a matches file left from an earlier call in the same
    // test would add stale words.
    std::filesystem::remove(out);
    if (GetParam() == "bash") {
      command = home + "timeout 60 bash --norc --noprofile " + quoted((dir_.path() / "driver")) +
                " " + quoted(script_) + " " + quoted(line) + " > " + quoted(out);
    } else if (GetParam() == "zsh") {
      std::filesystem::path source = script_;
      if (fromFpath) {
        source = dir_.path() / "fpath";
        std::filesystem::create_directories(source);
        // zsh autoloads a completion function from fpath by its file name, so the copy is named
        // `_orvane`. The compinit dump differs per mode so a cache from the sourced run never
        // serves the fpath run.
        std::filesystem::copy_file(script_, source / "_orvane",
                                   std::filesystem::copy_options::overwrite_existing);
      }
      command = home + "timeout 60 zsh -f " + quoted(dir_.path() / "driver") + " " +
                quoted(source) + " " + quoted(line) + " " + quoted(out) + " " +
                quoted(dir_.path() / (fromFpath ? "fpath-dump" : "dump"));
    } else {
      // fish's config and data directories are kept in the temporary directory. `complete -C`
      // prints what fish offers for the line. It is quoted twice: once for fish's `-c` text and
      // once for sh.
      command = home + "XDG_CONFIG_HOME=" + quoted(dir_.path() / "config") +
                " XDG_DATA_HOME=" + quoted(dir_.path() / "data") +
                " timeout 60 fish --no-config -c " +
                quoted("source " + quoted(script_) + "; complete -C " + quoted(line)) + " > " +
                quoted(out);
    }
    // `timeout 60` bounds a shell that hangs. A failing status is reported, yet whatever matches
    // were written are still read.
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return wordsOf(slurp(out), /*firstFieldOnly=*/GetParam() == "fish");
  }

  std::string quoted(const std::filesystem::path& p) { return cli::quoted(p.string()); }
  std::string quoted(const std::string& s) { return cli::quoted(s); }

  testing::TempDir dir_;
  std::filesystem::path script_;
};

TEST_P(CompletionScript, OffersTheSubcommandsAndEachCommandsOptions) {
  const std::set<std::string> subcommands{"max",      "auto",      "set",       "status",
                                          "discover", "watch",     "calibrate", "log",
                                          "install",  "uninstall", "daemon",    "help"};
  std::set<std::string> afterProgram;
  // Options offered at this point are filtered out, leaving only subcommands. `word[0]` exists
  // because `wordsOf` drops empty lines.
  for (const std::string& word : offered("orvane ")) {
    if (word[0] != '-') afterProgram.insert(word);
  }
  EXPECT_EQ(afterProgram, subcommands);
  EXPECT_EQ(offered("orvane watch --"),
            (std::set<std::string>{"--profile", "--interval", "--json", "--version", "--help"}));
  EXPECT_EQ(offered("orvane log --no"), (std::set<std::string>{"--no-expire"}));
  EXPECT_EQ(offered("orvane set 2000 -"),
            (std::set<std::string>{"-f", "--fan", "--version", "-h", "--help"}));
  // The word after an option that takes a value is that value: no names offered.
  EXPECT_EQ(offered("orvane discover --filter "), std::set<std::string>{});
  // After `help`, every subcommand but `help` itself is offered.
  std::set<std::string> helpWalk = subcommands;
  helpWalk.erase("help");
  EXPECT_EQ(offered("orvane help "), helpWalk);
  // Loading from fpath applies to zsh alone.
  if (GetParam() == "zsh") {
    EXPECT_EQ(offered("orvane calibrate --", /*fromFpath=*/true),
              (std::set<std::string>{"--mode", "--stress", "--reset", "--version", "--help"}));
  }
}

// Each `TEST_P` above runs once for bash, zsh and fish.
INSTANTIATE_TEST_SUITE_P(Shells, CompletionScript, ::testing::Values("bash", "zsh", "fish"));

// The shell comes from `--generate-completion-script=VALUE`, from the word after the option even
// after a subcommand, or from the SHELL environment variable.
TEST(CompletionScriptRequest, ShellFromTheValueTheNextWordOrShell) {
  std::string fish = testing::runOrvane({"--generate-completion-script=fish"}).out;
  EXPECT_EQ(fish.substr(0, 24), "# fish completion for or");
  EXPECT_EQ(testing::runOrvane({"watch", "--generate-completion-script", "fish"}).out, fish);
  // With no shell named, SHELL=/usr/bin/fish selects fish, exits 0 and writes nothing to standard
  // error.
  auto r = testing::runOrvane({"--generate-completion-script"}, {{"SHELL", "/usr/bin/fish"}});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, fish);
  EXPECT_EQ(r.err, "");
  // The script ends with one line break.
  EXPECT_NE(fish.substr(fish.size() - 2), "\n\n");
  // `completionScript` returns the script without its last line break, which the command adds when
  // printing.
  EXPECT_EQ(*completionScript("fish", rootCommand()) + "\n", fish);
  // A shell outside zsh, bash and fish gives nullopt.
  EXPECT_FALSE(completionScript("tcsh", rootCommand()));
}

}  // namespace
}  // namespace orvane::cli
