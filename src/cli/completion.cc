/*
 * Generates completion scripts for bash, zsh and fish from the command tree, covering the root and
 * one level of subcommands. `optionNames` gathers each command's option spellings plus `--version`
 * and `-h`/`--help`, and the bash and zsh builders read it. The fish builder reads the argument
 * entries directly. Per-shell quoting helpers escape help texts and word lists before they are
 * pasted into the generated source. `completionScript` selects a builder by shell name and drops
 * the script's final line break.
 */
#include "cli/completion.h"

#include <vector>

namespace orvane::cli {
namespace {

// An option or flag name with its description, as the scripts offer it.
struct OptionName {
  // A full spelling with its dashes, such as "-f" or "--fan".
  std::string name;
  std::string_view help;
  bool takesValue;
  std::string valueName;
  std::string exclusive;  // the names of the same argument, joined by a blank
};

// Every option name of `command`, then the listed built-ins, in help order.
std::vector<OptionName> optionNames(const CommandNode& command) {
  std::vector<OptionName> names;
  // Every spelling gets its own entry, but all of them share one `exclusive` string. For example,
  // the `fan` option yields "-f" and "--fan", each with "-f --fan", so zsh stops offering one once
  // the other is typed.
  auto add = [&](std::vector<std::string> spellings, std::string_view help, bool takesValue,
                 std::string_view valueName) {
    std::string exclusive;
    for (const std::string& s : spellings) exclusive += (exclusive.empty() ? "" : " ") + s;
    for (std::string& s : spellings) {
      names.push_back({std::move(s), help, takesValue, std::string(valueName), exclusive});
    }
  };
  for (const ArgumentEntry& argument : command.arguments) {
    // Positionals have no spelling (`longName` is empty), so they are skipped; zsh lists them
    // separately.
    if (argument.kind == ArgumentKind::positional) continue;
    std::vector<std::string> spellings;
    // The short spelling is pushed first, so the pair reads "-f --fan".
    if (!argument.shortName().empty()) spellings.push_back(argument.shortName());
    spellings.push_back(argument.longName());
    add(std::move(spellings), argument.help, argument.takesValue(), argument.valueName());
  }
  // These built-ins are appended for every command, the root included.
  add({"--version"}, "Show the version.", false, "");
  add({"-h", "--help"}, "Show help information.", false, "");
  return names;
}

// `text` inside single quotes for bash and zsh.
std::string posixQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, writes an escaped quote, then reopens: "it's" becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string fishQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Square brackets and colons have meanings in an _arguments description.
std::string zshDescription(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash itself is escaped too, so an existing backslash cannot pair with the following
    // character.
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The subcommands a script offers after the program name: the listed ones and `help`.
std::vector<std::pair<std::string_view, std::string_view>> subcommandsOf(const CommandNode& root) {
  std::vector<std::pair<std::string_view, std::string_view>> subs;
  for (const CommandNode& sub : root.subcommands()) subs.emplace_back(sub.name, sub.abstract);
  // `help` is appended only when the root has subcommands, because it would be meaningless without
  // them.
  if (!subs.empty()) subs.emplace_back(helpCommandName, helpCommandAbstract);
  return subs;
}

// "orvane" and "" give "_orvane"; "orvane" and "set" give "_orvane_set". Dashes in either part
// become underscores.
std::string functionName(std::string_view program, std::string_view command) {
  std::string name = "_" + std::string(program);
  if (!command.empty()) name += "_" + std::string(command);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::string bashScript(const CommandNode& root) {
  const std::string fn = functionName(root.name, "");
  std::string listed;
  for (const CommandNode& sub : root.subcommands()) {
    listed += (listed.empty() ? "" : " ") + std::string(sub.name);
  }
  auto optionList = [](const CommandNode& command) {
    std::string list;
    for (const OptionName& o : optionNames(command)) list += (list.empty() ? "" : " ") + o.name;
    return list;
  };

  std::string s = "# bash completion for " + std::string(root.name) + "\n";
  s += fn + "() {\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" command=\"\" words=\"\" i\n";
  s += "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  // Takes the first non-option word before the cursor as the subcommand. A "--" stops the search
  // with `command` still empty.
  s += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  s += "        case \"${COMP_WORDS[i]}\" in\n";
  s += "            --) break ;;\n";
  s += "            -*) ;;\n";
  s += "            *) command=\"${COMP_WORDS[i]}\"; break ;;\n";
  s += "        esac\n";
  s += "    done\n";
  s += "    COMPREPLY=()\n";
  s += "    case \"$command\" in\n";
  // With no subcommand yet, the root options, the listed subcommands and `help` are all offered.
  // `posixQuoted` keeps the whole list as one word in the assignment.
  s += "        \"\") words=" +
       posixQuoted(optionList(root) + " " + listed + " " + std::string(helpCommandName)) + " ;;\n";
  // After `help`, only the listed subcommands are offered, not `help` again.
  s += "        " + std::string(helpCommandName) + ") words=" + posixQuoted(listed) + " ;;\n";
  for (const CommandNode& sub : root.subcommands()) {
    s += "        " + std::string(sub.name) + ")\n";
    std::string valued;
    for (const OptionName& o : optionNames(sub)) {
      // Joined with "|" into one case pattern, for example "-f|--fan" for `set`.
      if (o.takesValue) valued += (valued.empty() ? "" : "|") + o.name;
    }
    // The word after an option that takes a value is that value: nothing to offer.
    if (!valued.empty()) s += "            case \"$prev\" in " + valued + ") return 0 ;; esac\n";
    s += "            words=" + posixQuoted(optionList(sub)) + " ;;\n";
  }
  // A first word that is not a known subcommand gets no suggestions at all.
  s += "        *) return 0 ;;\n";
  s += "    esac\n";
  // `compgen -W` keeps the words that begin with the partly typed `cur`.
  s += "    COMPREPLY=( $(compgen -W \"$words\" -- \"$cur\") )\n";
  s += "}\n";
  s += "complete -F " + fn + " " + std::string(root.name) + "\n";
  return s;
}

// Emits positionals first as ':rpm: '. Then each option follows, for example '(-f --fan)-f[Fan
// index (default\: all fans)]:fan: ', where the trailing ':fan: ' makes zsh expect a value.
std::string zshArgumentItems(const CommandNode& command) {
  std::string s;
  for (const ArgumentEntry& argument : command.arguments) {
    if (argument.kind != ArgumentKind::positional) continue;
    s += " \\\n        " + posixQuoted(":" + std::string(argument.valueName()) + ": ");
  }
  for (const OptionName& o : optionNames(command)) {
    std::string item = "(" + o.exclusive + ")" + o.name + "[" + zshDescription(o.help) + "]";
    if (o.takesValue) item += ":" + o.valueName + ": ";
    s += " \\\n        " + posixQuoted(item);
  }
  return s;
}

std::string zshScript(const CommandNode& root) {
  const std::string program(root.name);
  const std::string fn = functionName(program, "");
  std::string s = "#compdef " + program + "\n\n";
  s += fn + "() {\n";
  s += "    local context state state_descr line\n";
  s += "    typeset -A opt_args\n";
  s += "    local -a listed subcommands\n";
  s += "    listed=(\n";
  for (const CommandNode& sub : root.subcommands()) {
    s += "        " + posixQuoted(std::string(sub.name) + ":" + std::string(sub.abstract)) + "\n";
  }
  s += "    )\n";
  s += "    subcommands=(\"${listed[@]}\" " +
       posixQuoted(std::string(helpCommandName) + ":" + std::string(helpCommandAbstract)) + ")\n";
  // `-C` lets `_arguments` set `$state`, which the case below then acts on.
  s += "    _arguments -C" + zshArgumentItems(root) + " \\\n";
  s += "        ': :->subcommand' \\\n";
  // The "*::" form narrows `words` to the words after the subcommand, so `$words[1]` below is the
  // subcommand itself.
  s += "        '*:: :->argument' && return 0\n";
  s += "    case $state in\n";
  s += "        subcommand)\n";
  s += "            _describe -t commands " + posixQuoted(program + " subcommand") +
       " subcommands ;;\n";
  s += "        argument)\n";
  s += "            case $words[1] in\n";
  // After `help`, only its first argument is completed, from the listed subcommands.
  s += "                " + std::string(helpCommandName) +
       ") (( CURRENT == 2 )) && _describe -t commands " + posixQuoted(program + " subcommand") +
       " listed ;;\n";
  for (const CommandNode& sub : root.subcommands()) {
    s += "                " + std::string(sub.name) + ") " + functionName(program, sub.name) +
         " ;;\n";
  }
  s += "            esac ;;\n";
  s += "    esac\n";
  s += "}\n";
  // Each subcommand gets its own function, and the case above calls it by the same `functionName`.
  for (const CommandNode& sub : root.subcommands()) {
    s += "\n" + functionName(program, sub.name) + "() {\n";
    s += "    _arguments" + zshArgumentItems(sub) + "\n";
    s += "}\n";
  }
  // Autoloaded from fpath the file is the function's body; sourced, it registers itself.
  s += "\nif [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n";
  s += "    " + fn + " \"$@\"\n";
  s += "else\n";
  s += "    compdef " + fn + " " + program + "\n";
  s += "fi\n";
  return s;
}

// Every completion line carries a `-n` condition, which scopes it to the root or to one
// subcommand.
std::string fishScript(const CommandNode& root) {
  const std::string program(root.name);
  const std::string current = "__" + program + "_subcommand";
  std::string s = "# fish completion for " + program + "\n";
  // The first word after the program that is no option, as the parser selects it.
  s += "function " + current + "\n";
  s += "    set -l tokens (commandline -opc)\n";
  // Drops the program name, so the loop sees only the arguments.
  s += "    set -e tokens[1]\n";
  s += "    for token in $tokens\n";
  s += "        switch $token\n";
  s += "            case --\n";
  s += "                return 1\n";
  s += "            case '-*'\n";
  s += "            case '*'\n";
  s += "                echo $token\n";
  s += "                return 0\n";
  s += "        end\n";
  s += "    end\n";
  s += "    return 1\n";
  s += "end\n\n";
  s += "function " + current + "_is\n";
  s += "    set -l found (" + current + ")\n";
  s += "    test \"$found\" = \"$argv[1]\"\n";
  s += "end\n\n";
  // Turns off file-name completion for every position; only the lines below offer anything.
  s += "complete -c " + program + " -f\n";

  auto options = [&](const CommandNode& command, const std::string& condition) {
    for (const ArgumentEntry& argument : command.arguments) {
      if (argument.kind == ArgumentKind::positional) continue;
      s += "complete -c " + program + " -n " + fishQuoted(condition);
      // `substr(1)` strips the dash from "-f", leaving "f" for `-s`.
      if (argument.hasShortName) s += " -s " + argument.shortName().substr(1);
      // `substr(2)` strips "--", so the field "noExpire" is given as "no-expire".
      s += " -l " + argument.longName().substr(2);
      // `-x` marks that a value follows and that it is not completed from files.
      if (argument.takesValue()) s += " -x";
      s += " -d " + fishQuoted(argument.help) + "\n";
    }
    s += "complete -c " + program + " -n " + fishQuoted(condition) + " -l version -d " +
         fishQuoted("Show the version.") + "\n";
    s += "complete -c " + program + " -n " + fishQuoted(condition) + " -s h -l help -d " +
         fishQuoted("Show help information.") + "\n";
  };
  // True while no non-option word has been typed yet.
  const std::string atRoot = "not " + current;
  options(root, atRoot);
  for (const auto& [name, abstract] : subcommandsOf(root)) {
    s += "complete -c " + program + " -n " + fishQuoted(atRoot) + " -a " + fishQuoted(name) +
         " -d " + fishQuoted(abstract) + "\n";
  }
  // These subcommand names are offered only after `help`.
  for (const CommandNode& sub : root.subcommands()) {
    s += "complete -c " + program + " -n " +
         fishQuoted(current + "_is " + std::string(helpCommandName)) + " -a " +
         fishQuoted(sub.name) + " -d " + fishQuoted(sub.abstract) + "\n";
  }
  for (const CommandNode& sub : root.subcommands()) {
    options(sub, current + "_is " + std::string(sub.name));
  }
  return s;
}

}  // namespace

// Any other name, such as "powershell" or an empty string, gives `std::nullopt`.
std::optional<std::string> completionScript(std::string_view shell, const CommandNode& root) {
  std::string script;
  if (shell == "zsh") {
    script = zshScript(root);
  } else if (shell == "bash") {
    script = bashScript(root);
  } else if (shell == "fish") {
    script = fishScript(root);
  } else {
    return std::nullopt;
  }
  // Each builder's text ends in "\n", so exactly that line break is removed.
  script.pop_back();  // printing adds the last line break
  return script;
}

}  // namespace orvane::cli
