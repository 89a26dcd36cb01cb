// The command-line parser: reads the words of the command line against the command tree
// into one command value, or into a built-in request or a parse error with its text.
#include "cli/parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "cli/completion.h"
#include "cli/help.h"
#include "core/text_format.h"

namespace orvane::cli {
namespace {

// Built-in spellings, compared with a word's name including its dashes. The completion entry is
// matched only against the first raw argument, because splitWords refuses any word of three
// dashes.
constexpr std::string_view helpLong = "--help";
constexpr std::string_view helpHidden = "--help-hidden";
constexpr std::string_view versionLong = "--version";
constexpr std::string_view dumpHelp = "--experimental-dump-help";
constexpr std::string_view completionScriptOption = "--generate-completion-script";
constexpr std::string_view completionEntry = "---completion";
constexpr std::string_view helpShort = "-h";

// One word of the command line as the syntax reads it.
struct Word {
  // plain covers positional words, "-" alone and every word after the first "--"; shortOption is
  // one dash and exactly one character; shortGroup is one dash followed by several characters.
  enum Kind { plain, terminator, longOption, shortOption, shortGroup };
  Kind kind = plain;
  // All three are views into the caller's argument strings, so a Word is valid only while those
  // strings live.
  std::string_view text;                  // as typed
  std::string_view name;                  // with its dashes, before any "="
  std::optional<std::string_view> value;  // after the "=", when given
};

// A parse error that no built-in request outranks, or the refusal that ends parsing.
struct Refusal {
  // message is the error line; helpLine is the argument's help line, or empty for none; path is
  // the command whose usage line follows the error.
  std::string message;
  std::string helpLine;
  CommandPath path;
};

// The characters of a UTF-8 text, each as its bytes; a byte that starts no well-formed
// sequence counts as one character of its own.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // UTF-8 lead bytes: 0xC2–0xDF start two bytes, 0xE0–0xEF three, 0xF0–0xF4 four. A continuation
    // byte, 0xC0, 0xC1 or 0xF5 and above stands alone. Example: "€" is E2 82 AC, so it counts as
    // one character of three bytes.
    std::size_t length = lead < 0x80                   ? 1
                         : lead >= 0xC2 && lead < 0xE0 ? 2
                         : lead >= 0xE0 && lead < 0xF0 ? 3
                         : lead >= 0xF0 && lead < 0xF5 ? 4
                                                       : 1;
    // A sequence cut off by the end of the text counts only its lead byte.
    if (i + length > text.size()) length = 1;
    for (std::size_t k = 1; k < length; ++k) {
      // Each following byte must have the form 10xxxxxx; if one does not, the lead byte is a
      // character of its own and the next byte is read afresh.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        length = 1;
        break;
      }
    }
    result.push_back(text.substr(i, length));
    i += length;
  }
  return result;
}

// Splits the words into kinds; a word of three or more dashes is refused here.
std::vector<Word> splitWords(const std::vector<std::string>& args, const CommandNode& root) {
  std::vector<Word> words;
  words.reserve(args.size());
  // Once set, every later word is plain, so a second "--" or a "---x" after it is an ordinary
  // value.
  bool optionsEnded = false;
  for (const std::string& arg : args) {
    Word w;
    w.text = arg;
    // Catches "", "-" and any word not starting with a dash.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      w.kind = Word::plain;  // includes "-" alone
    } else if (arg == "--") {
      w.kind = Word::terminator;
      optionsEnded = true;
    } else if (arg.starts_with("---")) {
      // Thrown before the completion request is looked for, so "---x" is refused even beside
      // --generate-completion-script. The path is the root alone, so the root's usage line
      // follows.
      throw Refusal{"Invalid option: " + arg, {}, {&root}};
    } else {
      // A "=" right after the dashes belongs to the name.
      std::size_t dashes = arg[1] == '-' ? 2 : 1;
      // Searching from dashes + 1 keeps a "=" right after the dashes in the name. "--=x" is the
      // name "--=x" with no value; "--fan=9" has eq = 5, name "--fan" and value "9".
      std::size_t eq = arg.find('=', dashes + 1);
      w.name = w.text.substr(0, eq);
      if (eq != std::string::npos) w.value = w.text.substr(eq + 1);
      if (dashes == 2) {
        w.kind = Word::longOption;
      } else {
        // Counts the dash too. "-f" and "-€" are two characters, so each is a short option; "-fo"
        // is three, so it is a group. "-f=1" is a short option with the value "1".
        w.kind = characters(w.name).size() == 2 ? Word::shortOption : Word::shortGroup;
      }
    }
    words.push_back(w);
  }
  return words;
}

// Accepts an optional sign and then decimal digits only, with no spaces, no hex and nothing after
// the number. A value outside int64 fails in from_chars. Example: "+5" gives 5;
// "9223372036854775808" gives nullopt.
std::optional<std::int64_t> readWholeNumber(std::string_view word) {
  std::string_view digits = word;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars reads a minus sign but not a plus sign.
  std::string_view number = word[0] == '-' ? word : digits;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Returns nullopt for a word the type rejects; store turns that into the "value is invalid"
// refusal. ValueType::none gives an empty value, which is how flags are stored.
std::optional<ParsedValue> convert(ValueType type, std::string_view word) {
  ParsedValue v;
  switch (type) {
    case ValueType::none:
      return v;
    case ValueType::integer:
    case ValueType::fanIndex: {
      auto n = readWholeNumber(word);
      // A fan index must be a whole number from 0 to 9 inclusive, so "12" and "-1" are refused.
      if (!n || (type == ValueType::fanIndex && (*n < 0 || *n > 9))) return std::nullopt;
      v.integer = *n;
      return v;
    }
    case ValueType::number: {
      auto d = readDouble(word);
      if (!d) return std::nullopt;
      v.number = *d;
      return v;
    }
    case ValueType::text:
      v.text = std::string(word);
      return v;
  }
  // Reached only for a type value that none of the cases above names.
  return std::nullopt;
}

// Levenshtein distance counted in characters, so "€" is one edit, not three.
std::size_t editDistance(std::string_view typed, std::string_view candidate) {
  const auto a = characters(typed), b = characters(candidate);
  // Uses a single row: before row[j] is overwritten, it holds the distance between the first i-1
  // characters of a and the first j of b. diagonal carries the old row[j-1] into the substitution
  // cost.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      // The three terms are deletion, insertion and substitution. Example: "--profle" against
      // "--profile" is 1, one insertion.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "Unknown option 'N'", with the closest long name of the command when one is near enough.
std::string unknownOptionMessage(std::string_view name, const CommandNode& command) {
  std::string message = "Unknown option '" + std::string(name) + "'";
  // A name of at most two characters, such as "-x" or "-€", never gets a suggestion.
  if (characters(name).size() <= 2) return message;  // short names are never suggested
  std::string best;
  // Starting at 4 means only a distance of 3 or less is suggested. The strict "<" keeps the
  // earliest argument on a tie. Example: "--jsonabc" is 3 from "--json" and is suggested;
  // "--jsonabcd" is 4 and is not.
  std::size_t bestDistance = 4;
  for (const ArgumentEntry& argument : command.arguments) {
    std::string candidate = argument.longName();
    if (candidate.empty()) continue;
    std::size_t d = editDistance(name, candidate);
    if (d < bestDistance) {
      bestDistance = d;
      best = std::move(candidate);
    }
  }
  if (!best.empty()) message += ". Did you mean '" + best + "'?";
  return message;
}

// Uses the name as typed, so "-f" and "--fan" read differently in the same message.
std::string missingValueMessage(std::string_view name, const ArgumentEntry& argument) {
  return "Missing value for '" + std::string(name) + " <" + std::string(argument.valueName()) +
         ">'";
}

// Reads the words left to right with cursor_, pushing each subcommand it selects onto path_ and
// storing values into command_. Invalid or missing values and values given to flags throw at once.
// An unknown option, surplus words and missing required arguments are kept until finish, so a
// later -h, --version or help walk can still win. Holds words by reference, so it must not outlive
// them.
class Parser {
 public:
  Parser(const std::vector<Word>& words, const CommandNode& root, std::int64_t width)
      : words_(words), path_{&root}, width_(width) {}

  ParseOutcome run() {
    // readWord may advance cursor_ itself when an option takes the next word. The loop stops as
    // soon as a help walk starts, so nothing after "help" is parsed.
    for (cursor_ = 0; cursor_ < words_.size() && !helpWalk_; ++cursor_) readWord();
    return finish();
  }

  const CommandPath& path() const { return path_; }

 private:
  // Options are looked up only in the deepest selected command, so "--json watch" is unknown at
  // the root.
  const CommandNode& current() const { return *path_.back(); }

  void readWord() {
    const Word& w = words_[cursor_];
    switch (w.kind) {
      case Word::terminator:
        optionsEnded_ = true;
        return;
      case Word::plain:
        return readValue(w);
      case Word::longOption:
      case Word::shortOption:
        return readOptionWord(w);
      case Word::shortGroup:
        return readGroup(w);
    }
  }

  void readValue(const Word& w) {
    const CommandNode& command = current();
    // After "--" every word is a positional value, never a subcommand.
    if (!command.subcommands().empty() && !subcommandRefused_ && !optionsEnded_) {
      // "help" is recognised only in a position where a subcommand could be named.
      if (w.text == helpCommandName) return startHelpWalk();
      if (const CommandNode* sub = command.findSubcommand(w.text)) return select(*sub);
      subcommandRefused_ = true;
    } else {
      // Positionals fill in declaration order, each taking the first word not yet stored. When all
      // are given, the word becomes surplus.
      for (std::size_t i = 0; i < command.arguments.size(); ++i) {
        if (command.arguments[i].kind != ArgumentKind::positional || given_[i]) continue;
        return store(i, w.text, {});
      }
    }
    // Recorded instead of thrown, so a later -h still prints help.
    surplus_.push_back(w.text);
  }

  void select(const CommandNode& sub) {
    // A logic_error is reported by parseCommandLine as the internal error.
    if (!sub.make) throw std::logic_error("command without a value");
    path_.push_back(&sub);
    // The subcommand's default value replaces command_, and given_ is reset to the size of its
    // argument list.
    command_ = sub.make();
    given_.assign(sub.arguments.size(), false);
  }

  // `orvane help a b ...`: the deepest subcommand named, stopping at the first word that
  // names none.
  void startHelpWalk() {
    // helpWalk_ ends the reading loop. helpPath_ starts from the path reached so far and follows
    // words by their text whatever their kind. Example: "help set max" stops at "max", which names
    // no subcommand of set, and prints set's help.
    helpWalk_ = true;
    helpPath_ = path_;
    for (std::size_t i = cursor_ + 1; i < words_.size(); ++i) {
      const CommandNode* sub = helpPath_.back()->findSubcommand(words_[i].text);
      if (!sub) break;
      helpPath_.push_back(sub);
    }
  }

  // The built-in flags of every command; true when `name` is one.
  bool readBuiltIn(std::string_view name, const std::optional<std::string_view>& value) {
    bool* request = nullptr;
    if (name == helpLong || name == helpShort) {
      request = &help_;
    } else if (name == helpHidden) {
      request = &helpHidden_;
    } else if (name == dumpHelp) {
      request = &dump_;
    } else if (name == versionLong) {
      request = &version_;
    } else {
      return false;
    }
    // Throws immediately, so "--help=all" is an error even though a plain help request would
    // outrank deferred errors.
    if (value) refuseFlagValue(name, *value);
    *request = true;
    return true;
  }

  [[noreturn]] void refuseFlagValue(std::string_view name, std::string_view value) {
    throw Refusal{"The option '" + std::string(name) + "' does not take any value, but '" +
                      std::string(value) + "' was specified.",
                  {},
                  path_};
  }

  std::optional<std::size_t> findArgument(std::string_view name) const {
    const CommandNode& command = current();
    for (std::size_t i = 0; i < command.arguments.size(); ++i) {
      const ArgumentEntry& argument = command.arguments[i];
      if (argument.kind == ArgumentKind::positional) continue;
      // The first argument whose long or short name equals the typed name wins; positionals have
      // neither and are skipped.
      if (argument.longName() == name || argument.shortName() == name) return i;
    }
    return std::nullopt;
  }

  void noteUnknown(std::string_view name) {
    // Only the first unknown option is kept; later ones are dropped.
    if (!unknown_) unknown_ = Refusal{unknownOptionMessage(name, current()), {}, path_};
  }

  // The next word as an option's value, whatever it looks like ("-1" included); only the
  // "--" that ends option reading is never a value.
  std::optional<std::string_view> takeNextValue() {
    // Takes the next word even if it looks like an option: "--filter --output" stores "--output".
    // A "--" is not taken, which leads to the missing-value refusal. The word taken is consumed by
    // the ++cursor_, so the reading loop skips it.
    if (cursor_ + 1 < words_.size() && words_[cursor_ + 1].kind != Word::terminator) {
      return words_[++cursor_].text;
    }
    return std::nullopt;
  }

  void readOptionWord(const Word& w) {
    // Built-ins are checked before the command's arguments, so an argument spelled like -h or
    // --version would never match.
    if (readBuiltIn(w.name, w.value)) return;
    auto index = findArgument(w.name);
    if (!index) return noteUnknown(w.name);
    readOption(*index, w.name, w.value);
  }

  void readOption(std::size_t index, std::string_view typed,
                  const std::optional<std::string_view>& attached) {
    const ArgumentEntry& argument = current().arguments[index];
    if (!argument.takesValue()) {
      if (attached) refuseFlagValue(typed, *attached);
      // A flag stores an empty word, which convert ignores for ValueType::none.
      return store(index, {}, typed);
    }
    // An attached value wins even when empty: "--rate=" stores "" and is then refused as invalid.
    std::optional<std::string_view> value = attached ? attached : takeNextValue();
    if (!value) {
      throw Refusal{missingValueMessage(typed, argument), argumentHelpLine(argument, typed), path_};
    }
    store(index, *value, typed);
  }

  // "-abc": each character a short name. A group never takes the following words: only
  // its last option may have a value, the one after "=" in the same word.
  void readGroup(const Word& w) {
    // The letters after the single dash. w.name stops before any "=", so the value is not read as
    // letters.
    const auto letters = characters(w.name.substr(1));
    for (std::size_t i = 0; i < letters.size(); ++i) {
      std::string typed = "-" + std::string(letters[i]);
      std::optional<std::string_view> attached;
      // Only the last letter may receive the group's "=" value.
      if (i + 1 == letters.size()) attached = w.value;
      // A built-in letter sets its request and the group goes on, so in "-hf" the -h is noted
      // before f is refused.
      if (readBuiltIn(typed, attached)) continue;
      auto index = findArgument(typed);
      if (!index) {
        noteUnknown(typed);
        continue;
      }
      const ArgumentEntry& argument = current().arguments[*index];
      // A value-taking letter with no "=" value throws a combined message: the whole group read as
      // an unknown option, then the missing value. Example: "-fo" gives "Unknown option '-fo'\n
      // or: Missing value for '-f <filter>' in '-fo'".
      if (argument.takesValue() && !attached) {
        throw Refusal{unknownOptionMessage(w.name, current()) +
                          "\n   or: " + missingValueMessage(typed, argument) + " in '" +
                          std::string(w.text) + "'",
                      {},
                      path_};
      }
      readOption(*index, typed, attached);
    }
  }

  void store(std::size_t index, std::string_view word, std::string_view typed) {
    const ArgumentEntry& argument = current().arguments[index];
    auto value = convert(argument.type, word);
    if (!value) {
      // A positional's message shows only "<rpm>"; an option's shows "--fan <fan>" as typed.
      std::string target =
          argument.kind == ArgumentKind::positional ? "" : std::string(typed) + " ";
      throw Refusal{"The value '" + std::string(word) + "' is invalid for '" + target + "<" +
                        std::string(argument.valueName()) + ">'",
                    argumentHelpLine(argument, typed), path_};
    }
    // command_ is empty until a subcommand is selected, so an argument reached on the root alone
    // ends as the internal error.
    if (!command_) throw std::logic_error("argument without a command");
    // An exception thrown by the entry's store function reaches parseCommandLine's std::exception
    // handler. Storing a repeated option again replaces the earlier value, as "--fan 3" after
    // "-f=1" shows in the tests.
    argument.store(*command_, *value);
    // given_ steers positional filling and the required check below.
    given_[index] = true;
  }

  ParseOutcome text(std::string t) const {
    ParseOutcome o;
    o.text = std::move(t);
    return o;
  }

  ParseOutcome finish() {
    // Order of precedence: help walk, then --help or --help-hidden (the same text here), then the
    // dump of the whole tree from the root, then the version. Only after these come the deferred
    // errors.
    if (helpWalk_) return text(helpText(helpPath_, width_));
    if (help_ || helpHidden_) return text(helpText(path_, width_));
    if (dump_) return text(helpDump(*path_.front()));
    if (version_) return text(std::string(versionText));

    const CommandNode& command = current();
    for (std::size_t i = 0; i < command.arguments.size(); ++i) {
      const ArgumentEntry& argument = command.arguments[i];
      // Missing required arguments come before the unknown option and the surplus words. Each
      // value accepts at most one position, so the first missing one in declaration order is
      // reported.
      if (!argument.required || given_[i]) continue;
      std::string name = argument.kind == ArgumentKind::positional
                             ? "<" + std::string(argument.valueName()) + ">"
                             : argument.longName() + " <" + std::string(argument.valueName()) + ">";
      throw Refusal{"Missing expected argument '" + name + "'",
                    argumentHelpLine(argument, argument.longName()), path_};
    }
    if (unknown_) throw *unknown_;
    // One word gives "Unexpected argument 'x'"; two or more give a count and a quoted list.
    if (surplus_.size() == 1) {
      throw Refusal{"Unexpected argument '" + std::string(surplus_[0]) + "'", {}, path_};
    }
    if (surplus_.size() > 1) {
      std::string message = std::to_string(surplus_.size()) + " unexpected arguments: ";
      for (std::size_t i = 0; i < surplus_.size(); ++i) {
        message += (i ? ", '" : "'") + std::string(surplus_[i]) + "'";
      }
      throw Refusal{message, {}, path_};
    }
    // The root's run is a request for its help.
    if (!command_) return text(helpText(path_, width_));
    ParseOutcome o;
    o.command = std::move(command_);
    return o;
  }

  const std::vector<Word>& words_;
  std::size_t cursor_ = 0;
  CommandPath path_;
  std::int64_t width_;
  std::optional<Command> command_;
  // Parallel to current().arguments; select reassigns it for each subcommand.
  std::vector<bool> given_;
  bool optionsEnded_ = false;
  bool subcommandRefused_ = false;
  bool help_ = false, helpHidden_ = false, dump_ = false, version_ = false;
  bool helpWalk_ = false;
  CommandPath helpPath_;
  std::optional<Refusal> unknown_;
  // Views into the argument strings, kept in the order the words were read.
  std::vector<std::string_view> surplus_;
};

// `--generate-completion-script`, with its shell after "=", in the next word, or from
// `SHELL`; nullopt when the words hold no such request.
std::optional<ParseOutcome> completionScriptRequest(const std::vector<Word>& words,
                                                    const ParserEnvironment& env,
                                                    const CommandNode& root) {
  // Runs over all words before any parsing, so this request beats parse errors later in the line
  // but not a split refusal. Only a long-option word counts, so after "--" the request is plain
  // text. Only the first such word is considered.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (w.kind != Word::longOption || w.name != completionScriptOption) continue;
    const std::string choices = "Please use " + std::string(completionScriptOption) +
                                "=<shell> with one of:\n    " + std::string(completionShells);
    std::optional<std::string_view> shell = w.value;
    // Only a plain next word is taken as the shell. In "--generate-completion-script -h" the shell
    // is taken from SHELL instead.
    if (!shell && i + 1 < words.size() && words[i + 1].kind == Word::plain) {
      shell = words[i + 1].text;
    }
    if (!shell) {
      // The last path component of `SHELL`; only an unset or empty one (or one of slashes
      // alone) names no shell at all.
      std::string_view detected = env.shell ? std::string_view(*env.shell) : "";
      while (detected.size() > 1 && detected.ends_with('/')) detected.remove_suffix(1);
      detected = detected.substr(detected.rfind('/') + 1);  // npos + 1 is 0
      if (detected.empty()) {
        throw Refusal{"Can't autodetect a supported shell.\n" + choices, {}, {&root}};
      }
      shell = detected;
    }
    // completionScript returns nullopt for a shell it does not support, which gives the second
    // refusal.
    auto script = completionScript(*shell, root);
    if (!script) {
      throw Refusal{
          "Can't generate completion scripts for '" + std::string(*shell) + "'.\n" + choices,
          {},
          {&root}};
    }
    ParseOutcome o;
    o.text = std::move(*script);
    return o;
  }
  return std::nullopt;
}

// Every refusal prints its error block to standard error with exit status 64.
ParseOutcome refused(const Refusal& r) {
  ParseOutcome o;
  o.text = errorBlock(r.message, r.helpLine, r.path);
  o.toStandardError = true;
  o.exitStatus = 64;
  return o;
}

}  // namespace

std::int64_t screenWidth(const ParserEnvironment& env) {
  if (env.columns) {
    // Any whole number COLUMNS reads as, sign included, is returned as it stands; text that is not
    // a number falls through to the terminal width.
    if (auto n = readWholeNumber(*env.columns)) return *n;
  }
  if (env.terminalWidth != 0) return env.terminalWidth;
  return 80;
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args, const ParserEnvironment& env,
                              const CommandNode& root) {
  // Completion scripts need no answers from the program: the entry prints nothing.
  if (!args.empty() && args[0] == completionEntry) return {};
  std::vector<Word> words;
  // Kept in an optional so the handler can report the path reached so far, or the root if the
  // throw came before the parser existed.
  std::optional<Parser> parser;
  try {
    words = splitWords(args, root);
    if (auto script = completionScriptRequest(words, env, root)) return std::move(*script);
    parser.emplace(words, root, screenWidth(env));
    return parser->run();
  } catch (const Refusal& r) {
    return refused(r);
  } catch (const std::exception&) {
    return refused({"Internal error. Invalid state while parsing command-line arguments.",
                    {},
                    parser ? parser->path() : CommandPath{&root}});
  }
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args, const ParserEnvironment& env) {
  return parseCommandLine(args, env, rootCommand());
}

std::string usageErrorBlock(const std::string& message) {
  // The root is the path, so the usage line is the root's whatever command raised the error.
  return errorBlock(message, {}, {&rootCommand()});
}

}  // namespace orvane::cli
