#pragma once

// The command tree of `orvane`: every command with its abstract and its arguments, as
// constant tables that the parser, the help texts and the completion scripts all read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "core/version.h"

namespace orvane::cli {

enum class ArgumentKind { positional, option, flag };

// How an argument's word becomes a field value.
enum class ValueType {
  none,      // flags
  integer,   // 64-bit signed whole number
  fanIndex,  // whole number from 0 to 9: it becomes part of four-character SMC keys
  number,    // 64-bit floating-point number, C-locale form
  text,      // taken as typed
};

// A converted argument value; the member that `ValueType` names is set.
struct ParsedValue {
  std::int64_t integer = 0;
  double number = 0;
  std::string text;
};

struct ArgumentEntry {
  ArgumentKind kind;
  // The field's name; it also gives the long name, the short name and the value name.
  std::string_view field;
  bool hasShortName;
  ValueType type;
  std::string_view help;
  std::string_view defaultText;  // as help shows it; empty when none is shown
  bool required;
  // Puts the value into the command's field (flags get an empty value).
  void (*store)(Command& command, const ParsedValue& value);

  // "--" and the field name with every capital letter as "-" and its small letter.
  std::string longName() const;
  // "-" and the field's first letter, or empty.
  std::string shortName() const;
  std::string_view valueName() const { return field; }
  bool takesValue() const { return kind != ArgumentKind::flag; }
};

struct CommandNode {
  std::string_view name;
  std::string_view abstract;
  std::span<const ArgumentEntry> arguments;
  Command (*make)();  // the command value with its defaults; null for the root
  // The subcommands as a first element and a count: a span member of the node's own type,
  // still incomplete here, does not compile with every standard library (LLVM's libc++ 16).
  const CommandNode* subcommandList = nullptr;
  std::size_t subcommandCount = 0;

  std::span<const CommandNode> subcommands() const;
  const CommandNode* findSubcommand(std::string_view word) const;
};

inline std::span<const CommandNode> CommandNode::subcommands() const {
  return {subcommandList, subcommandCount};
}

// The commands from the root down to the one reached.
using CommandPath = std::vector<const CommandNode*>;
// The names on a path joined by one blank: "orvane set".
std::string pathText(const CommandPath& path);

const CommandNode& rootCommand();

inline constexpr std::string_view versionText = orvaneVersion;
// The root's built-in `help` subcommand, which help does not list.
inline constexpr std::string_view helpCommandName = "help";
inline constexpr std::string_view helpCommandAbstract = "Show subcommand help information.";

}  // namespace orvane::cli
