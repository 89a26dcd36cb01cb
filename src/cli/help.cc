/*
 * Builds the texts the command line shows: help pages, usage lines, the error block and a JSON
 * dump of the command tree. Each works from a CommandPath whose last node is the command being
 * described, and reads that node's arguments and subcommands. wrapText is the shared layout step:
 * helpText wraps the overview at indent 0 and each entry, through appendEntry, at the 26-blank
 * text column. The help page and the error block both reuse usageLine. describe walks the tree
 * recursively for helpDump, extending a copy of the path for each subcommand.
 */
#include "cli/help.h"

#include <vector>

#include "core/json_writer.h"

namespace orvane::cli {
namespace {

// Entries put their text at the 27th character.
constexpr std::int64_t entryIndent = 26;

// Splits at each line break into views of the same buffer. A trailing break yields a final empty
// piece, and an empty text yields one empty piece, so wrapText keeps blank lines.
void appendLines(std::vector<std::string_view>& lines, std::string_view text) {
  for (;;) {
    std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The left-column label is '<value>' for a positional. For other kinds it is the short name, then
// ', ' only when a short name exists, the long name, and ' <value>' when the option takes one, as
// in '-f, --fan <fan>'.
std::string optionLabel(const ArgumentEntry& argument) {
  if (argument.kind == ArgumentKind::positional) {
    return "<" + std::string(argument.valueName()) + ">";
  }
  std::string label = argument.shortName();
  if (!label.empty()) label += ", ";
  label += argument.longName();
  if (argument.takesValue()) label += " <" + std::string(argument.valueName()) + ">";
  return label;
}

// One entry: the label, and the text at the 27th character on the same line when there is
// room, else from the next line.
void appendEntry(std::string& out, std::string_view label, std::string_view text,
                 std::int64_t width) {
  std::string head = "  " + std::string(label);
  std::string body = wrapText(text, width, entryIndent);
  // The text shares the label's line only when the head is shorter than the column and the body's
  // first line is indented, that is, not empty. A 25-character head such as '  -p, --profile
  // <profile>' gets one padding blank. A 27-character head such as '  -i, --interval <interval>'
  // puts the text on the next line. When width is 26 or less the body is empty and the label
  // stands alone.
  if (head.size() < std::size_t(entryIndent) && body.size() >= std::size_t(entryIndent) &&
      body[0] == ' ') {
    head.resize(entryIndent, ' ');
    out += head;
    // Skips the body's own 26-blank indent, since the padded head already fills those columns.
    out.append(body, entryIndent);
  } else {
    out += head;
    if (!body.empty()) out += '\n' + body;
  }
  out += '\n';
}

std::string usageItem(const ArgumentEntry& argument) {
  std::string item;
  if (argument.kind == ArgumentKind::positional) {
    item = "<" + std::string(argument.valueName()) + ">";
  } else {
    item = argument.longName();
    if (argument.takesValue()) item += " <" + std::string(argument.valueName()) + ">";
  }
  // Optional arguments are bracketed, so an optional '--fan' with a value becomes '[--fan <fan>]'.
  // Unlike the help label, only the long name is used.
  return argument.required ? item : "[" + item + "]";
}

JsonValue describe(const CommandPath& path) {
  const CommandNode& command = *path.back();
  JsonValue arguments = JsonValue::array();
  for (const ArgumentEntry& argument : command.arguments) {
    JsonValue entry = JsonValue::object();
    // The kind's integer value picks the name, so this array has to follow ArgumentKind's declared
    // order.
    const char* kinds[] = {"positional", "option", "flag"};
    entry.set("kind", kinds[int(argument.kind)]);
    JsonValue names = JsonValue::array();
    if (!argument.shortName().empty()) names.push(argument.shortName());
    if (!argument.longName().empty()) names.push(argument.longName());
    entry.set("names", std::move(names));
    if (argument.takesValue()) entry.set("valueName", argument.valueName());
    entry.set("help", argument.help);
    if (!argument.defaultText.empty()) entry.set("default", argument.defaultText);
    entry.set("required", argument.required);
    arguments.push(std::move(entry));
  }
  JsonValue subcommands = JsonValue::array();
  // Each subcommand is described with a copy of the path extended by it, so its 'path' and 'usage'
  // name the full command chain.
  for (const CommandNode& sub : command.subcommands()) {
    CommandPath subPath = path;
    subPath.push_back(&sub);
    subcommands.push(describe(subPath));
  }
  JsonValue node = JsonValue::object();
  node.set("name", command.name);
  node.set("path", pathText(path));
  node.set("abstract", command.abstract);
  node.set("usage", usageLine(path));
  node.set("arguments", std::move(arguments));
  node.set("subcommands", std::move(subcommands));
  return node;
}

}  // namespace

std::string wrapText(std::string_view text, std::int64_t width, std::int64_t indent) {
  // When the indent takes the whole width no text column is left, and the empty result makes
  // appendEntry print the label alone.
  if (width <= indent) return {};
  // c is the text column's width. A line broken at a blank holds at most c-1 characters, because
  // the blank must fall inside the c-character chunk: 'aaa bbb ccc' at width 7 gives 'aaa', then
  // 'bbb ccc'.
  const std::size_t c = std::size_t(width - indent);
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    std::string_view chunk = text.substr(pos, c);
    // An explicit line break in the chunk wins. Everything up to the last break goes out line by
    // line, and wrapping resumes after it.
    if (std::size_t nl = chunk.rfind('\n'); nl != std::string_view::npos) {
      appendLines(lines, chunk.substr(0, nl));
      pos += nl + 1;
      continue;
    }
    // The rest of the text fits, so it becomes the last line even when it fills all c columns.
    if (pos + chunk.size() >= text.size()) {
      lines.push_back(chunk);
      break;
    }
    // Breaks at the chunk's last blank and drops that blank.
    if (std::size_t blank = chunk.rfind(' '); blank != std::string_view::npos) {
      lines.push_back(chunk.substr(0, blank));
      pos += blank + 1;
      continue;
    }
    // A word longer than a line stays whole.
    if (std::size_t blank = text.find(' ', pos + c); blank != std::string_view::npos) {
      lines.push_back(text.substr(pos, blank - pos));
      pos = blank + 1;
      continue;
    }
    lines.push_back(text.substr(pos));
    break;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    // Empty lines get no indent, so blank lines carry no trailing blanks and an empty text returns
    // an empty string.
    if (!lines[i].empty()) out.append(std::size_t(indent), ' ');
    out += lines[i];
  }
  return out;
}

std::string usageLine(const CommandPath& path) {
  std::string line = pathText(path);
  const CommandNode& command = *path.back();
  for (const ArgumentEntry& argument : command.arguments) line += ' ' + usageItem(argument);
  if (!command.subcommands().empty()) line += " <subcommand>";
  return line;
}

std::string helpText(const CommandPath& path, std::int64_t width) {
  const CommandNode& command = *path.back();
  // The overview wraps at indent 0, so its continuation lines start in the first column.
  std::string out = wrapText("OVERVIEW: " + std::string(command.abstract), width, 0);
  out += "\n\nUSAGE: " + usageLine(path) + "\n";

  std::string arguments, options, subcommands;
  for (const ArgumentEntry& argument : command.arguments) {
    std::string text(argument.help);
    if (!argument.defaultText.empty()) {
      text += " (default: " + std::string(argument.defaultText) + ")";
    }
    appendEntry(argument.kind == ArgumentKind::positional ? arguments : options,
                optionLabel(argument), text, width);
  }
  // The built-in entries always follow the command's own options, so OPTIONS is never empty.
  appendEntry(options, "--version", "Show the version.", width);
  appendEntry(options, "-h, --help", "Show help information.", width);
  for (const CommandNode& sub : command.subcommands()) {
    appendEntry(subcommands, sub.name, sub.abstract, width);
  }
  // Sections come in this fixed order, each after a blank line, and an empty section is left out.
  for (auto [title, entries] : {std::pair{"ARGUMENTS", &arguments}, std::pair{"OPTIONS", &options},
                                std::pair{"SUBCOMMANDS", &subcommands}}) {
    if (entries->empty()) continue;
    out += "\n" + std::string(title) + ":\n" + *entries;
  }
  // Only a command with subcommands ends with this hint, which has no line break. Other pages end
  // with their last entry's line break.
  if (!command.subcommands().empty()) {
    out += "\n  See '" + pathText(path) + " " + std::string(helpCommandName) +
           " <subcommand>' for detailed help.";
  }
  return out;
}

std::string argumentHelpLine(const ArgumentEntry& argument, std::string_view typedName) {
  // An argument without help text gives an empty line, which errorBlock then omits.
  if (argument.help.empty()) return {};
  std::string line;
  if (argument.kind != ArgumentKind::positional) line = std::string(typedName) + " ";
  return line + "<" + std::string(argument.valueName()) + ">  " + std::string(argument.help);
}

std::string errorBlock(std::string_view message, std::string_view helpLine,
                       const CommandPath& path) {
  std::string out;
  if (!message.empty()) out += "Error: " + std::string(message) + "\n";
  if (!helpLine.empty()) out += "Help:  " + std::string(helpLine) + "\n";
  out += "Usage: " + usageLine(path) + "\n";
  out += "  See '" + pathText(path) + " --help' for more information.";
  return out;
}

std::string helpDump(const CommandNode& root) {
  JsonValue tree = describe({&root});
  // The version is set on the top-level object only, after the whole tree has been described.
  tree.set("version", versionText);
  return tree.pretty(/*sortKeys=*/true);
}

}  // namespace orvane::cli
