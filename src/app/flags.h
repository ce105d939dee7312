// Command-line options with the rules of Go's flag package: one or two
// leading dashes, "-name=value" or "-name value" for text options, switches
// with no value or "=true"/"=false", parsing stops at the first argument that
// is not an option or after a lone "--".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bv {

enum class ParseStatus {
  kOk,
  kHelp,   // -h or -help given (and not defined as options)
  kError,  // malformed command line; error holds the reason
};

struct ParseResult {
  ParseStatus status = ParseStatus::kOk;
  std::string error;
  std::vector<std::string> positional;
  // The options given, one entry per occurrence, in order.
  std::vector<std::string> given;
  // The arguments that were options or their values (not a final "--",
  // not the positional ones).
  size_t optionArgs = 0;
};

class FlagSet {
 public:
  void addString(const std::string& name, const std::string& defaultValue, const std::string& help);
  void addBool(const std::string& name, bool defaultValue, const std::string& help);

  // Parses the arguments (without the program name) into the options.
  ParseResult parse(const std::vector<std::string>& args);

  // The value of a defined option (its default until parse sets it).
  const std::string& stringValue(const std::string& name) const;
  bool boolValue(const std::string& name) const;

  // One entry per option, in name order, with its help text and default.
  std::string usage() const;

 private:
  struct Option {
    bool isBool = false;
    std::string value;
    std::string defaultValue;
    std::string help;
  };
  std::map<std::string, Option> options_;
};

// The agent's command line.
struct CommandLine {
  std::string config;
  bool setup = false;
  std::string server;
  bool applyUpdate = false;
  std::string protocol;
  std::vector<std::string> positional;
};

struct CommandLineResult {
  ParseStatus status = ParseStatus::kOk;
  std::string error;
  std::string usage;  // for the standard error stream on kHelp and kError
  CommandLine line;
};

// Parses the agent's arguments (without the program name); `config`
// defaults to defaultConfigPath. -protocol stands alone: with it, any other
// argument (another option, a second -protocol, "--", a positional one) is
// an error, as the link's launcher passes the link on as it comes.
CommandLineResult parseCommandLine(const std::vector<std::string>& args,
                                   const std::string& defaultConfigPath);

}  // namespace bv
