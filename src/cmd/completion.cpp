/*
 * Turns the command tree into completion scripts for bash, zsh and fish. nodes() flattens the tree
 * into one record per command, keyed by its path of names below the root, with its sorted child
 * commands and every flag it parses. Each generator writes lookup functions that map a path string
 * to its words, plus a driver that replays the words typed so far, skipping flag values, to find
 * the current path and offer its commands or flags. NewCompletionCommand wires one subcommand per
 * shell to CompletionScript over the running tree's root.
 */
#include "cmd/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tally::cmd {

namespace {

// What a shell needs to know about one command of the tree.
struct Node {
  // The root's empty path is matched in the generated scripts by an empty quoted pattern.
  std::string path;  // command names below the root, joined by blanks; "" for the root
  // Sorted by name, then by help.
  std::vector<std::pair<std::string, std::string>> commands;  // name, short help
  // Comes from AllFlags, so a persistent flag appears under its declarer and every descendant;
  // sorted by name.
  std::vector<Flag*> flags;
};

// Pre-order: a node is added before its children, and child paths extend the parent's with a
// blank, e.g. "" then "import" then "import convert".
void collect(Command& c, const std::string& path, std::vector<Node>& out) {
  Node n;
  n.path = path;
  for (const auto& child : c.Children()) n.commands.emplace_back(child->Name(), child->ShortHelp());
  std::sort(n.commands.begin(), n.commands.end());
  n.flags = c.AllFlags();
  std::sort(n.flags.begin(), n.flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  out.push_back(n);
  for (const auto& child : c.Children()) {
    collect(*child, path.empty() ? child->Name() : path + " " + child->Name(), out);
  }
}

std::vector<Node> nodes(Command& root) {
  std::vector<Node> out;
  collect(root, "", out);
  return out;
}

// Flag spellings of a node: "--name" and, when there is one, "-x".
std::vector<std::string> spellings(const Node& n, bool valueOnly) {
  std::vector<std::string> out;
  for (Flag* f : n.flags) {
    if (valueOnly && !f->TakesValue()) continue;
    out.push_back("--" + f->name);
    if (f->shorthand) out.push_back(std::string("-") + f->shorthand);
  }
  return out;
}

// An empty list gives "", which the case generators treat as nothing to offer.
std::string join(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : " ") + i;
  return s;
}

std::vector<std::string> names(const Node& n) {
  std::vector<std::string> out;
  for (const auto& c : n.commands) out.push_back(c.first);
  return out;
}

// Text inside single quotes for bash and zsh.
std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A case statement printing one word list per command path.
std::string caseFunction(const std::string& fn, const std::vector<Node>& all,
                         const std::function<std::string(const Node&)>& words) {
  std::string s = fn + "() {\n  case \"$1\" in\n";
  for (const Node& n : all) {
    std::string w = words(n);
    if (w.empty()) continue;
    s += fmt::format("    {}) echo {} ;;\n", singleQuoted(n.path), singleQuoted(w));
  }
  s += "  esac\n}\n";
  return s;
}

// Writes bash lookups for commands, all flag spellings and value-taking flags, then the driver and
// its registration. A lone "=" word arises because bash splits "--out=x" at the equals sign; it
// marks the next word as a value. After a value-taking flag the driver offers nothing, so complete
// -o default falls back to file names. Words that are not commands of the current path, such as
// positionals, leave the path unchanged.
std::string bashScript(const std::string& prog, const std::vector<Node>& all) {
  std::string fn = "_" + prog;
  std::string s = fmt::format(
      "# bash completion for {0}\n"
      "#\n"
      "# Load it in the current shell:   source <({0} completion bash)\n"
      "# Load it for every new shell:    {0} completion bash > "
      "/etc/bash_completion.d/{0}\n\n",
      prog);
  s += caseFunction(fn + "_commands", all, [](const Node& n) { return join(names(n)); });
  s += caseFunction(fn + "_flags", all, [](const Node& n) { return join(spellings(n, false)); });
  s += caseFunction(fn + "_value_flags", all,
                    [](const Node& n) { return join(spellings(n, true)); });
  s += fmt::format(R"SH(
{0}() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}}
  local path="" word i skip=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${{COMP_WORDS[i]}}
    if [[ $word == "=" ]]; then skip=1; continue; fi
    if ((skip)); then skip=0; continue; fi
    case "$word" in
      --*=*) continue ;;
      -*)
        case " $({0}_value_flags "$path") " in *" $word "*) skip=1 ;; esac
        continue ;;
    esac
    case " $({0}_commands "$path") " in
      *" $word "*) path="${{path:+$path }}$word" ;;
    esac
  done
  COMPREPLY=()
  # The word is the value of a flag: leave it to file-name completion.
  if ((skip)) || [[ $cur == "=" ]]; then return 0; fi
  local words
  if [[ $cur == -* ]]; then
    words=$({0}_flags "$path")
  else
    words=$({0}_commands "$path")
  fi
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}

complete -o default -F {0} {1}
)SH",
                   fn, prog);
  return s;
}

// zsh's _describe takes "name:description"; a colon in the name must be escaped.
std::string describeEntry(const std::string& name, const std::string& help) {
  return singleQuoted(name + ":" + help);
}

// The zsh command and flag lookups print one "word:description" line per entry for _describe,
// while value flags reuse the plain echo form. The driver starts at words[2] because words[1] is
// the program name. It strips descriptions with ${known%%:*}, tests exact membership with (Ie),
// and unlike bash has no lone "=" case. A path without child commands falls back to _files. The
// last block calls the function directly when the file runs as it, and registers it with compdef
// when sourced.
std::string zshScript(const std::string& prog, const std::vector<Node>& all) {
  std::string fn = "_" + prog;
  std::string s = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}\n"
      "#\n"
      "# Load it in the current shell (after compinit):   source <({0} completion zsh)\n"
      "# Load it for every new shell: write it as _{0} into a folder of $fpath.\n\n",
      prog);
  // Lists of "word:description" entries, one per line.
  s += fn + "_commands() {\n  case \"$1\" in\n";
  for (const Node& n : all) {
    if (n.commands.empty()) continue;
    s += "    " + singleQuoted(n.path) + ") print -rl --";
    for (const auto& [name, help] : n.commands) s += " " + describeEntry(name, help);
    s += " ;;\n";
  }
  s += "  esac\n}\n";
  s += fn + "_flags() {\n  case \"$1\" in\n";
  for (const Node& n : all) {
    if (n.flags.empty()) continue;
    s += "    " + singleQuoted(n.path) + ") print -rl --";
    for (Flag* f : n.flags) {
      s += " " + describeEntry("--" + f->name, f->help);
      // The shorthand gets its own entry with the same help text.
      if (f->shorthand) s += " " + describeEntry(std::string("-") + f->shorthand, f->help);
    }
    s += " ;;\n";
  }
  s += "  esac\n}\n";
  s += caseFunction(fn + "_value_flags", all,
                    [](const Node& n) { return join(spellings(n, true)); });
  s += fmt::format(R"SH(
{0}() {{
  local cmdpath="" word i skip=0
  local -a entries known
  for ((i = 2; i < CURRENT; i++)); do
    word=${{words[i]}}
    if ((skip)); then skip=0; continue; fi
    case "$word" in
      --*=*) continue ;;
      -*)
        if [[ " $({0}_value_flags "$cmdpath") " == *" $word "* ]]; then skip=1; fi
        continue ;;
    esac
    known=(${{(f)"$({0}_commands "$cmdpath")"}})
    known=(${{known%%:*}})
    if (( ${{known[(Ie)$word]}} )); then cmdpath="${{cmdpath:+$cmdpath }}$word"; fi
  done
  if ((skip)); then _files; return; fi
  if [[ ${{words[CURRENT]}} == -* ]]; then
    entries=(${{(f)"$({0}_flags "$cmdpath")"}})
    _describe -t flags 'flag' entries
  else
    entries=(${{(f)"$({0}_commands "$cmdpath")"}})
    if (( ${{#entries}} )); then _describe -t commands 'command' entries; else _files; fi
  fi
}}

if [[ $funcstack[1] == {0} ]]; then
  {0} "$@"
else
  compdef {0} {1}
fi
)SH",
                   fn, prog);
  return s;
}

// Text inside single quotes for fish.
std::string fishQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The lookup functions print one word per line via string split, as contains needs. The _path
// function replays the tokens before the cursor, minus the program name, with the same skip rules
// as bash, and prints the path joined by blanks. The _at function compares that path with its
// argument. complete -f turns off file completion by default, and every completion line is guarded
// by its node's _at condition.
std::string fishScript(const std::string& prog, const std::vector<Node>& all) {
  std::string fn = "__" + prog;
  std::string s = fmt::format(
      "# fish completion for {0}\n"
      "#\n"
      "# Load it in the current shell:   {0} completion fish | source\n"
      "# Load it for every new shell:    {0} completion fish > "
      "~/.config/fish/completions/{0}.fish\n\n",
      prog);
  auto listFunction = [&](const std::string& name, const std::function<std::string(const Node&)>& f) {
    std::string out = "function " + name + "\n    switch \"$argv[1]\"\n";
    for (const Node& n : all) {
      std::string w = f(n);
      if (w.empty()) continue;
      out += "        case " + fishQuoted(n.path) + "\n            string split ' ' -- " +
             fishQuoted(w) + "\n";
    }
    out += "    end\nend\n\n";
    return out;
  };
  s += listFunction(fn + "_commands", [](const Node& n) { return join(names(n)); });
  s += listFunction(fn + "_value_flags", [](const Node& n) { return join(spellings(n, true)); });
  s += fmt::format(R"SH(# The command path typed so far, e.g. "import convert".
function {0}_path
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l path
    set -l skip 0
    for t in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $t
            case '--*=*'
                continue
            case '-*'
                if contains -- $t ({0}_value_flags "$path")
                    set skip 1
                end
                continue
        end
        if contains -- $t ({0}_commands "$path")
            set path $path $t
        end
    end
    string join ' ' -- $path
end

function {0}_at
    set -l path ({0}_path)
    test "$path" = "$argv[1]"
end

complete -c {1} -f
)SH",
                   fn, prog);
  for (const Node& n : all) {
    // The path is single-quoted and then fish-quoted along with the call, so fish passes it as one
    // argument, even the empty root path; for "import" the condition is '__tallyctl_at
    // \'import\''.
    std::string cond = fishQuoted(fn + "_at " + singleQuoted(n.path));
    for (const auto& [name, help] : n.commands) {
      s += fmt::format("complete -c {} -n {} -a {} -d {}\n", prog, cond, fishQuoted(name),
                       fishQuoted(help));
    }
    for (Flag* f : n.flags) {
      s += fmt::format("complete -c {} -n {} -l {}", prog, cond, fishQuoted(f->name));
      if (f->shorthand) s += fmt::format(" -s {}", f->shorthand);
      // Value-taking flags require an argument and force file completion for it, overriding the -f
      // default.
      if (f->TakesValue()) s += " -r -F";
      s += " -d " + fishQuoted(f->help) + "\n";
    }
  }
  return s;
}

}  // namespace

// The program name in the scripts is the root's name; any shell other than bash, zsh or fish
// throws std::invalid_argument.
std::string CompletionScript(Command& root, std::string_view shell) {
  std::vector<Node> all = nodes(root);
  if (shell == "bash") return bashScript(root.Name(), all);
  if (shell == "zsh") return zshScript(root.Name(), all);
  if (shell == "fish") return fishScript(root.Name(), all);
  throw std::invalid_argument("no completion script for shell " + std::string(shell));
}

// The parent has no run action, so invoking it alone prints its help; each shell's load text is
// copied into its child's long help during construction.
std::unique_ptr<Command> NewCompletionCommand() {
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for tallyctl for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.");
  struct ShellInfo {
    const char* name;
    const char* load;
  };
  const ShellInfo shells[] = {
      {"bash",
       "To load completions in your current shell session:\n\n"
       "\tsource <(tallyctl completion bash)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\ttallyctl completion bash > /etc/bash_completion.d/tallyctl\n\n"
       "This script needs the bash-completion package or any bash with 'complete'."},
      {"zsh",
       "If shell completion is not already enabled in your environment you will need\n"
       "to enable it once:\n\n"
       "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
       "To load completions in your current shell session:\n\n"
       "\tsource <(tallyctl completion zsh)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\ttallyctl completion zsh > \"${fpath[1]}/_tallyctl\""},
      {"fish",
       "To load completions in your current shell session:\n\n"
       "\ttallyctl completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\ttallyctl completion fish > ~/.config/fish/completions/tallyctl.fish"},
  };
  for (const ShellInfo& sh : shells) {
    std::string name = sh.name;
    auto child = std::make_unique<Command>(
        name, "Generate the autocompletion script for " + name,
        "Generate the autocompletion script for the " + name + " shell.\n\n" + sh.load);
    // Captures the name by value because the ShellInfo array no longer exists when the action
    // runs. The script is built from the root at run time, so it includes the commands ExecuteTree
    // added.
    child->Run = [name](Command& self) -> Error {
      std::string script = CompletionScript(self.Root(), name);
      std::fputs(script.c_str(), self.Out());
      return Error();
    };
    completion->AddCommand(std::move(child));
  }
  return completion;
}

}  // namespace tally::cmd
