/*
 * Fills variables owned by the caller from the command line, the environment and defaults, and
 * lays out the help text from the same option list. Parse first walks the arguments, writing each
 * value through the option's target pointer and noting which options were given; a second pass
 * then serves the rest. Groups added later must be in place before Parse or Help runs to be seen
 * by them. ParseArgv ties the two together for a program's main and does the printing, while Parse
 * itself only returns errors.
 */
#include "cli/parser.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "strfmt/strfmt.hpp"

namespace cli {

namespace {

// An argument looks like an option when it is "-x..." or "--x..." (x not a dash).
bool LooksLikeOption(std::string_view arg) {
  // A lone "-", "--" and "---x" do not count, but "-5" does, so a value with a leading dash has to
  // be attached to its option, as in "--name=-5".
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (arg[1] != '-') return true;
  return arg.size() > 2 && arg[2] != '-';
}

constexpr std::string_view kHelpLong = "help";
constexpr char kHelpShort = 'h';

}  // namespace

std::string Option::DisplayName() const {
  if (shortName == 0) return "--" + longName;
  return std::string("-") + shortName + ", --" + longName;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Only an unset variable is absent. One set to an empty text comes back as "", and Parse treats
  // it as given.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

errors::Result<bool> ParseBool(const std::string& text) {
  // The empty text counts as true, so setting a flag's variable to nothing switches the flag on.
  // Spellings outside the two sets, such as "yes" or "tRUE", are errors.
  static const std::set<std::string> yes = {"", "1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (yes.contains(text)) return true;
  if (no.contains(text)) return false;
  return errors::Fail(strfmt::Sprintf("parsing %q: invalid syntax", text));
}

Option* Parser::FindLong(std::string_view name) {
  for (auto& o : options_) {
    // The first match wins if two options share a name. The pointer leads into options_ and is
    // valid only until AddGroup makes that vector grow.
    if (o.longName == name) return &o;
  }
  return nullptr;
}

Option* Parser::FindShort(char name) {
  for (auto& o : options_) {
    // Options without a short form all hold 0, which must not match anything.
    if (o.shortName != 0 && o.shortName == name) return &o;
  }
  return nullptr;
}

// A flag ignores the text and becomes true, so false can only be written by the environment branch
// of Parse. An optional target becomes present, even with an empty text.
errors::Status Parser::Assign(Option& opt, const std::string& value) {
  std::visit(
      [&](auto* target) {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, bool>) {
          *target = true;
        } else {
          *target = value;
        }
      },
      opt.target);
  return {};
}

// Targets are written as the arguments are read, so after an error those before it have already
// changed. A help request returns at once, before the environment and the defaults are applied.
errors::Result<Outcome> Parser::Parse(const std::vector<std::string>& args, EnvLookup env) {
  std::set<const Option*> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;  // not an option: ignored

    // The value of an option that needs one: the rest of the argument or the next argument.
    auto takeValue = [&](Option& opt, std::optional<std::string> inline_value) -> errors::Status {
      // An attached value is taken as it stands, even when empty or starting with a dash; the
      // checks below apply only to a value in the next argument.
      if (inline_value) return Assign(opt, *inline_value);
      if (i + 1 >= args.size()) {
        return errors::Fail(strfmt::Sprintf("expected argument for flag `%s'", opt.DisplayName()));
      }
      const std::string& next = args[i + 1];
      if (next == "--") {
        return errors::Fail(strfmt::Sprintf(
            "expected argument for flag `%s', but got double dash `--'", opt.DisplayName()));
      }
      if (LooksLikeOption(next)) {
        return errors::Fail(strfmt::Sprintf("expected argument for flag `%s', but got option `%s'",
                                            opt.DisplayName(), next));
      }
      // Moves the outer loop's index, captured by reference, so that the value is not read again
      // as an argument.
      ++i;
      return Assign(opt, next);
    };

    if (arg[1] == '-') {
      std::string name = arg.substr(2);
      std::optional<std::string> inline_value;
      // Splits at the first "=", so "--a=b=c" gives the name "a" and the value "b=c".
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (name == kHelpLong) {
        if (inline_value) return errors::Fail("bool flag `-h, --help' cannot have an argument");
        return Outcome::HelpRequested;
      }
      Option* opt = FindLong(name);
      if (opt == nullptr) return errors::Fail(strfmt::Sprintf("unknown flag `%s'", name));
      if (opt->IsBool()) {
        if (inline_value) {
          return errors::Fail(
              strfmt::Sprintf("bool flag `%s' cannot have an argument", opt->DisplayName()));
        }
        Assign(*opt, "");
      } else if (auto st = takeValue(*opt, inline_value); !st) {
        return std::unexpected(st.error());
      }
      given.insert(opt);
      continue;
    }

    // One or more short options after a single dash.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      char c = arg[k];
      if (c == kHelpShort) return Outcome::HelpRequested;
      Option* opt = FindShort(c);
      if (opt == nullptr)
        return errors::Fail(strfmt::Sprintf("unknown flag `%s'", std::string(1, c)));
      given.insert(opt);
      if (opt->IsBool()) {
        Assign(*opt, "");
        continue;
      }
      std::optional<std::string> rest;
      // With a flag v and a text option c, "-vcfile" sets v and then hands "file" to c, which ends
      // the cluster. An "=" is not stripped here: "-c=file" yields "=file".
      if (k + 1 < arg.size()) rest = arg.substr(k + 1);
      if (auto st = takeValue(*opt, rest); !st) return std::unexpected(st.error());
      break;
    }
  }

  // Options not given on the command line: their environment variable, else their default.
  for (auto& opt : options_) {
    // The command line wins: the variable of an option given there is not even looked up, so a bad
    // boolean in it causes no error.
    if (given.contains(&opt)) continue;
    std::optional<std::string> value;
    if (!opt.env.empty()) value = env(opt.env);
    // A variable that is set but empty also lands here and keeps a text option from its default;
    // ApplyDefaultsToEmpty can fill that in afterwards.
    if (value) {
      if (opt.IsBool()) {
        auto b = ParseBool(*value);
        if (!b) {
          return errors::Fail(strfmt::Sprintf("invalid argument for flag `%s' (expected bool): %v",
                                              opt.DisplayName(), b.error()));
        }
        *std::get<bool*>(opt.target) = *b;
      } else {
        Assign(opt, *value);
      }
    } else if (opt.defaultValue) {
      Assign(opt, *opt.defaultValue);
    }
  }
  return Outcome::Parsed;
}

void Parser::AddGroup(const std::string& name, std::vector<Option> options) {
  // Both vectors grow together because Help finds an option's group by the same index.
  for (auto& opt : options) {
    options_.push_back(std::move(opt));
    groupOf_.push_back(name);
  }
}

void Parser::ApplyDefaultsToEmpty() {
  for (auto& opt : options_) {
    if (!opt.defaultValue) continue;
    // Handles plain and optional texts; a flag matches neither branch and is left alone. An
    // optional text gets its default both when absent and when empty.
    if (auto* text = std::get_if<std::string*>(&opt.target); text && (*text)->empty()) {
      **text = *opt.defaultValue;
    } else if (auto* maybe = std::get_if<std::optional<std::string>*>(&opt.target);
               maybe && (!**maybe || (**maybe)->empty())) {
      **maybe = *opt.defaultValue;
    }
  }
}

namespace {

// Words of the text laid out in lines of at most `width` columns (a longer word stands alone).
std::vector<std::string> Wrap(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  // At width 10, "one two three four" becomes "one two" and "three four": adding "three" would
  // make 13 columns, while "three four" fills exactly 10.
  while (i < text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    std::string word = text.substr(i, j - i);
    i = j + 1;
    // Runs of spaces produce empty words; skipping them collapses the run to one space.
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += line.empty() ? word : " " + word;
  }
  // An empty text still yields one empty line, so that its row in the help ends with a line break.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

struct HelpRow {
  std::string left;
  std::string description;
};

}  // namespace

std::string Parser::Help(std::size_t width) const {
  auto leftOf = [](char shortName, const std::string& longName, bool takesValue) {
    std::string left = "  ";
    // The four blanks are as wide as "-c, ", which lines up the long names of options with and
    // without a short form.
    left += shortName ? std::string("-") + shortName + ", " : "    ";
    left += "--" + longName;
    if (takesValue) left += "=";
    return left;
  };
  // The groups in order: the application's own options first.
  std::vector<std::pair<std::string, std::vector<HelpRow>>> groups = {{kApplicationGroup, {}}};
  for (std::size_t i = 0; i < options_.size(); ++i) {
    const Option& opt = options_[i];
    std::string desc = opt.description;
    if (opt.defaultValue) desc += " (default: " + *opt.defaultValue + ")";
    if (!opt.env.empty()) desc += " [$" + opt.env + "]";
    const std::string& name = groupOf_[i];
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
    // A new group goes to the end, keeping the order of addition. The iterator is taken from
    // insert because growing the vector invalidates the old one.
    if (it == groups.end()) it = groups.insert(groups.end(), {name, {}});
    it->second.push_back({leftOf(opt.shortName, opt.longName, !opt.IsBool()), desc});
  }
  HelpRow help{leftOf(kHelpShort, std::string(kHelpLong), false), "Show this help message"};

  // Starts from the help option's own row, which is printed in the same column though it belongs
  // to no group.
  std::size_t column = help.left.size();
  for (const auto& [name, rows] : groups) {
    for (const auto& row : rows) column = std::max(column, row.left.size());
  }
  column += 2;
  // If "  -h, --help" with its 12 characters is the longest left part, the column is 14 and a
  // width of 80 leaves 66 for descriptions. The comparison keeps the unsigned subtraction from
  // wrapping on a narrow terminal, where 20 is used and lines may run over.
  std::size_t descWidth = width > column + 20 ? width - column : 20;

  auto render = [&](const HelpRow& row) {
    // The column is at least two wider than the longest left part, so the count of blanks cannot
    // go below zero.
    std::string out = row.left + std::string(column - row.left.size(), ' ');
    auto lines = Wrap(row.description, descWidth);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k) out += std::string(column, ' ');
      out += lines[k] + "\n";
    }
    return out;
  };

  std::string out = "Usage:\n  " + program_ + " [OPTIONS]\n";
  for (const auto& [name, rows] : groups) {
    out += "\n" + name + ":\n";
    for (const auto& row : rows) out += render(row);
  }
  out += "\nHelp Options:\n";
  out += render(help);
  return out;
}

errors::Result<Outcome> ParseArgv(Parser& parser, int argc, char** argv) {
  // With argc at 0 there is no program name to skip, and the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parser.Parse(args);
  if (!parsed) {
    WriteAll(STDERR_FILENO, parsed.error().message() + "\n");
  } else if (*parsed == Outcome::HelpRequested) {
    WriteAll(STDOUT_FILENO, parser.Help(TerminalWidth()));
  }
  return parsed;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop goes on with the remainder. An interrupted
    // call is repeated; any other failure, or zero bytes written, ends the loop instead of
    // spinning.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t TerminalWidth() {
  struct winsize ws {};
  // Asks standard input, so help piped into a pager still follows the terminal's width. A terminal
  // may report 0 columns, which counts as unknown.
  if (isatty(STDIN_FILENO) && ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return 80;
}

std::string ProgramName(const char* argv0) {
  std::string path = argv0 ? argv0 : "";
  auto slash = path.rfind('/');
  // "/usr/bin/tool" gives "tool", a name without a slash stays whole, and a null argv0 gives an
  // empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace cli
