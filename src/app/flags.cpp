/*
 * Parses arguments against a table of named options, then applies the agent's own rules to the
 * outcome. parseCommandLine defines the options, lets FlagSet::parse write values into the table
 * and reads them back into a CommandLine. Options must be added before parsing, as an unknown name
 * is an error. Parsing stops at the first failure, but values set before it stay in the table.
 */
#include "app/flags.h"

#include <algorithm>

#include "base/strings.h"

namespace bv {

namespace {

// Go's strconv.ParseBool.
bool parseBool(const std::string& s, bool* out) {
  // Spellings match exactly, so "tRUE" is refused; *out is written only on a match.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

ParseResult failure(std::string text) {
  ParseResult r;
  r.status = ParseStatus::kError;
  r.error = std::move(text);
  return r;
}

}  // namespace

void FlagSet::addString(const std::string& name, const std::string& defaultValue,
                        const std::string& help) {
  options_[name] = Option{false, defaultValue, defaultValue, help};
}

void FlagSet::addBool(const std::string& name, bool defaultValue, const std::string& help) {
  std::string v = defaultValue ? "true" : "false";
  options_[name] = Option{true, v, v, help};
}

const std::string& FlagSet::stringValue(const std::string& name) const {
  // at() throws std::out_of_range for a name that was never added.
  return options_.at(name).value;
}

bool FlagSet::boolValue(const std::string& name) const {
  return options_.at(name).value == "true";
}

ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone or a positional argument
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        // Taken before the step past "--": {"-setup", "--", "x"} gives optionArgs 1 and positional
        // {"x"}.
        r.optionArgs = i;
        ++i;
        r.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return r;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits: "-server=a=b" gives "a=b". "-server=" is an explicit empty value
    // and takes no further argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Looked up after the table, so a defined option named h or help would win.
      if (name == "h" || name == "help") {
        ParseResult help;
        help.status = ParseStatus::kHelp;
        return help;
      }
      return failure("flag provided but not defined: -" + name);
    }
    Option& opt = it->second;
    r.given.push_back(name);
    if (opt.isBool) {
      bool b = true;
      if (hasValue && !parseBool(value, &b)) {
        return failure("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      opt.value = b ? "true" : "false";
      // A switch never takes the next argument: "-setup false" turns setup on, and "false" ends
      // the options as a positional argument.
      continue;
    }
    if (!hasValue) {
      // A text option takes the next argument, whatever it looks like.
      if (i == args.size()) return failure("flag needs an argument: -" + name);
      value = args[i++];
    }
    opt.value = value;
  }
  r.optionArgs = i;
  r.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::usage() const {
  std::string out = "Usage:\n";
  for (const auto& [name, opt] : options_) {
    out += "  -" + name;
    if (!opt.isBool) out += " string";
    out += "\n    \t" + opt.help;
    // Shows defaultValue, not value, so the text is the same before and after parse.
    if (!opt.isBool && !opt.defaultValue.empty()) {
      out += " (default " + quote(opt.defaultValue) + ")";
    } else if (opt.isBool && opt.defaultValue == "true") {
      out += " (default true)";
    }
    out += "\n";
  }
  return out;
}

CommandLineResult parseCommandLine(const std::vector<std::string>& args,
                                   const std::string& defaultConfigPath) {
  FlagSet fs;
  fs.addString("config", defaultConfigPath, "configuration file");
  fs.addBool("setup", false, "configure server and automatic update settings");
  fs.addString("server", "", "HTTPS server origin (first configuration only)");
  fs.addBool("apply-update", false, "apply a verified update");
  fs.addString("protocol", "", "handle the bellvanepc://open link");

  ParseResult parsed = fs.parse(args);
  CommandLineResult r;
  r.status = parsed.status;
  r.error = parsed.error;
  // Whatever comes with the link may have come from inside it: a launcher
  // that passes a crafted link on unescaped must not choose the
  // configuration or the mode.
  bool withProtocol =
      std::find(parsed.given.begin(), parsed.given.end(), "protocol") != parsed.given.end();
  // The two counts catch different things. A second -protocol makes given 2 long, while
  // {"-protocol", "x", "--"} has one option and no positional argument but optionArgs 2 against 3
  // arguments.
  if (parsed.status == ParseStatus::kOk && withProtocol &&
      (parsed.given.size() != 1 || parsed.optionArgs != args.size())) {
    r.status = ParseStatus::kError;
    r.error = "-protocol takes the link alone: no other option or argument may come with it";
  }
  r.usage = fs.usage();
  // Filled in whatever the status, so after an error or a help request the line may mix defaults
  // with values already parsed; check status first.
  r.line.config = fs.stringValue("config");
  r.line.setup = fs.boolValue("setup");
  r.line.server = fs.stringValue("server");
  r.line.applyUpdate = fs.boolValue("apply-update");
  r.line.protocol = fs.stringValue("protocol");
  r.line.positional = std::move(parsed.positional);
  return r;
}

}  // namespace bv
