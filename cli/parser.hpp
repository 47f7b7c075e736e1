// A command-line parser for the programs of the inventory package: short options (combinable,
// "-vd", "-cfile", "-c file"), long options ("--tlscfg=file", "--tlscfg file"), "--" ending the
// options, non-option arguments ignored, each option falling back to its environment variable
// and then to its default, and a generated help text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.hpp"

namespace cli {

struct Option {
  char shortName = 0;  // 0: no short form
  std::string longName;
  std::string description;
  std::string env;                          // empty: no environment variable
  std::optional<std::string> defaultValue;  // shown in the help text and used when nothing is set
  // Where the value goes: a flag, a text, or an optional text that stays absent when unset.
  std::variant<bool*, std::string*, std::optional<std::string>*> target;

  bool IsBool() const { return std::holds_alternative<bool*>(target); }
  // How messages name the option: "-c, --tlscfg" or "--dump-dir".
  std::string DisplayName() const;
};

enum class Outcome { Parsed, HelpRequested };

// Reads environment variables; tests pass their own.
using EnvLookup = std::optional<std::string> (*)(const std::string& name);
std::optional<std::string> ProcessEnv(const std::string& name);

class Parser {
 public:
  Parser(std::string programName, std::vector<Option> options)
      : program_(std::move(programName)),
        options_(std::move(options)),
        groupOf_(options_.size(), kApplicationGroup) {}

  // Adds options listed in the help text under a group of their own, after "Application
  // Options" and any group added before, in the same description column.
  void AddGroup(const std::string& name, std::vector<Option> options);

  // Parses the arguments after the program name. On an error the message is the parser's
  // (for example "unknown flag `x'"); the caller prints it.
  errors::Result<Outcome> Parse(const std::vector<std::string>& args, EnvLookup env = ProcessEnv);

  // Gives every option that has a default and holds an empty text its default.
  void ApplyDefaultsToEmpty();

  // The help text, wrapped to the given width.
  std::string Help(std::size_t width) const;

  const std::vector<Option>& Options() const { return options_; }

 private:
  Option* FindLong(std::string_view name);
  Option* FindShort(char name);
  errors::Status Assign(Option& opt, const std::string& value);

  static constexpr const char* kApplicationGroup = "Application Options";

  std::string program_;
  std::vector<Option> options_;
  std::vector<std::string> groupOf_;  // per option, the help group it is listed under
};

// Parses a program's arguments (those after its name). The help text goes to standard output
// and a parse error's line to standard error here, so every program reports them alike.
errors::Result<Outcome> ParseArgv(Parser& parser, int argc, char** argv);

// Writes all of the text to the descriptor; a failed write is given up silently.
void WriteAll(int fd, std::string_view text);

// The width to wrap help to: the terminal on standard input, or 80 columns.
std::size_t TerminalWidth();

// The last element of the path the program was started by.
std::string ProgramName(const char* argv0);

// Booleans as the environment may spell them: "", 1, t, T, TRUE, true, True and their false
// counterparts.
errors::Result<bool> ParseBool(const std::string& text);

}  // namespace cli
