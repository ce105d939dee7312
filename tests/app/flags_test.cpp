/*
 * Checks how a command line becomes either settings, an error text or a request for help. The
 * first test runs a table of argument lists through parseCommandLine and compares each result with
 * defaults that the row adjusts, so a row states only what its arguments change. The second reads
 * the usage text that a help request returns and looks for each listed option with its help line.
 * The last drives FlagSet directly, with options of its own, to check defaults, stored values and
 * a user-defined h.
 */
#include "app/flags.h"

#include <functional>

#include "gtest/gtest.h"

namespace bv {
namespace {

// Handed to each parseCommandLine call as the default, so the expected values don't depend on
// where the test runs. No table row passes this same path, which keeps a given -config
// distinguishable from the default.
const std::string kDefaultConfig = "/opt/bv/config.dpapi";
// Compared for equality with the parser's error, so a change of wording there has to be made here
// too.
const std::string kProtocolAlone =
    "-protocol takes the link alone: no other option or argument may come with it";

// Rows are filled by position, so the order of these fields matters. Rows that expect kError or
// kHelp leave `want` as nullptr, and calling an empty std::function throws; the loop must
// therefore leave such a row before it reaches that call.
struct Case {
  const char* name;
  std::vector<std::string> args;
  ParseStatus status;
  std::string error;                       // for kError
  std::function<void(CommandLine&)> want;  // changes from the defaults (kOk only)
};

TEST(FlagParse, CommandLineTable) {
  using S = ParseStatus;
  const std::vector<Case> cases = {
      {"no arguments", {}, S::kOk, "", [](CommandLine&) {}},
      {"switch one dash", {"-setup"}, S::kOk, "", [](CommandLine& c) { c.setup = true; }},
      {"switch two dashes",
       {"--apply-update"},
       S::kOk,
       "",
       [](CommandLine& c) { c.applyUpdate = true; }},
      {"text with equals",
       {"--config=/x/c.dpapi"},
       S::kOk,
       "",
       [](CommandLine& c) { c.config = "/x/c.dpapi"; }},
      {"text with space",
       {"-config", "rel/c.dpapi"},
       S::kOk,
       "",
       [](CommandLine& c) { c.config = "rel/c.dpapi"; }},
      {"text empty after equals", {"-config="}, S::kOk, "", [](CommandLine& c) { c.config = ""; }},
      {"equals inside the value",
       {"-server=https://a.example/?x=1"},
       S::kOk,
       "",
       [](CommandLine& c) { c.server = "https://a.example/?x=1"; }},
      {"value starting with a dash",
       {"-server", "-setup"},
       S::kOk,
       "",
       [](CommandLine& c) { c.server = "-setup"; }},
      {"last one wins",
       {"-server", "a", "--server=https://b.example"},
       S::kOk,
       "",
       [](CommandLine& c) { c.server = "https://b.example"; }},
      // The link stands alone: what comes with it may come from inside it
      // (a launcher that passes on a crafted link unescaped).
      {"protocol alone",
       {"--protocol", "bellvanepc://open"},
       S::kOk,
       "",
       [](CommandLine& c) { c.protocol = "bellvanepc://open"; }},
      {"protocol alone with equals",
       {"-protocol=bellvanepc://open"},
       S::kOk,
       "",
       [](CommandLine& c) { c.protocol = "bellvanepc://open"; }},
      {"protocol empty alone", {"--protocol="}, S::kOk, "", [](CommandLine&) {}},
      {"protocol as another option's value",
       {"-server", "--protocol"},
       S::kOk,
       "",
       [](CommandLine& c) { c.server = "--protocol"; }},
      {"protocol with config after",
       {"--protocol", "bellvanepc://open", "--config", "X"},
       S::kError,
       kProtocolAlone,
       nullptr},
      {"protocol with config before",
       {"--config=X", "--protocol=bellvanepc://open"},
       S::kError,
       kProtocolAlone,
       nullptr},
      {"protocol from a link split open",
       {"--protocol", "bellvanepc://open", "--config", "\\\\host\\c.dpapi", "--protocol="},
       S::kError,
       kProtocolAlone,
       nullptr},
      {"protocol with setup",
       {"--protocol", "bellvanepc://open", "--setup"},
       S::kError,
       kProtocolAlone,
       nullptr},
      {"protocol with server",
       {"-server=https://a.example", "-protocol", "bellvanepc://open"},
       S::kError,
       kProtocolAlone,
       nullptr},
      {"protocol with apply-update",
       {"--apply-update=false", "--protocol=bellvanepc://open"},
       S::kError,
       kProtocolAlone,
       nullptr},
      {"protocol twice",
       {"-protocol", "a", "--protocol=bellvanepc://open"},
       S::kError,
       kProtocolAlone,
       nullptr},
      {"protocol empty with setup", {"--protocol=", "--setup"}, S::kError, kProtocolAlone, nullptr},
      {"protocol with a positional argument",
       {"--protocol", "bellvanepc://open", "x"},
       S::kError,
       kProtocolAlone,
       nullptr},
      {"protocol and a double dash",
       {"--protocol=bellvanepc://open", "--"},
       S::kError,
       kProtocolAlone,
       nullptr},
      {"bool =true", {"-setup=true"}, S::kOk, "", [](CommandLine& c) { c.setup = true; }},
      {"bool =false after on", {"-setup", "--setup=false"}, S::kOk, "", [](CommandLine&) {}},
      {"bool =1 and =T",
       {"-setup=1", "-apply-update=T"},
       S::kOk,
       "",
       [](CommandLine& c) { c.setup = c.applyUpdate = true; }},
      {"bool =FALSE", {"-setup", "-setup=FALSE"}, S::kOk, "", [](CommandLine&) {}},
      {"bool =maybe",
       {"-setup=maybe"},
       S::kError,
       "invalid boolean value \"maybe\" for -setup: parse error",
       nullptr},
      {"bool =yes",
       {"--apply-update=yes"},
       S::kError,
       "invalid boolean value \"yes\" for -apply-update: parse error",
       nullptr},
      {"bool does not take the next argument",
       {"-setup", "false"},
       S::kOk,
       "",
       [](CommandLine& c) {
         c.setup = true;
         // A switch takes a value only after an equals sign. The separate word "false" is thus the
         // first non-option: it ends the options and leaves setup on.
         c.positional = {"false"};
       }},
      {"stop at first non-option",
       {"-apply-update", "a.exe", "-setup", "--server", "s"},
       S::kOk,
       "",
       [](CommandLine& c) {
         c.applyUpdate = true;
         // "a.exe" ends option parsing, so the later "-setup" and "--server" are kept as plain
         // text with their dashes, and setup and server stay at their defaults.
         c.positional = {"a.exe", "-setup", "--server", "s"};
       }},
      {"double dash is dropped and stops",
       {"-setup", "--", "-server", "x"},
       S::kOk,
       "",
       [](CommandLine& c) {
         c.setup = true;
         // The "--" itself is not handed on, but "-server" behind it is, unparsed.
         c.positional = {"-server", "x"};
       }},
      {"lone dash is positional",
       {"-", "-setup"},
       S::kOk,
       "",
       [](CommandLine& c) {
         // "-" counts as a non-option, so it also stops parsing: "-setup" stays text and setup
         // remains off.
         c.positional = {"-", "-setup"};
       }},
      {"missing value",
       {"-setup", "--config"},
       S::kError,
       "flag needs an argument: -config",
       nullptr},
      {"unknown option",
       {"--verbose"},
       S::kError,
       "flag provided but not defined: -verbose",
       nullptr},
      {"unknown option with value",
       {"-port=80"},
       S::kError,
       "flag provided but not defined: -port",
       nullptr},
      {"three dashes", {"---setup"}, S::kError, "bad flag syntax: ---setup", nullptr},
      {"equals first", {"-=x"}, S::kError, "bad flag syntax: -=x", nullptr},
      {"-h", {"-h"}, S::kHelp, "", nullptr},
      {"--h", {"--h"}, S::kHelp, "", nullptr},
      {"-help", {"-help"}, S::kHelp, "", nullptr},
      {"--help after options", {"-setup", "--help", "--bogus"}, S::kHelp, "", nullptr},
      {"error before help",
       {"--bogus", "-h"},
       S::kError,
       "flag provided but not defined: -bogus",
       nullptr},
      {"help after positional is positional",
       {"x", "-h"},
       S::kOk,
       "",
       [](CommandLine& c) {
         // "x" has already ended the options, which is why the result is kOk and not kHelp.
         c.positional = {"x", "-h"};
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CommandLineResult r = parseCommandLine(tc.args, kDefaultConfig);
    // A wrong status ends the whole test, not just this row, because the checks below read
    // different parts of the result depending on it.
    ASSERT_EQ(r.status, tc.status) << r.error;
    // Also covers the kOk and kHelp rows, where the expected error is empty.
    EXPECT_EQ(r.error, tc.error);
    // Errors and help requests both have to bring the usage text along.
    if (tc.status != S::kOk) {
      EXPECT_FALSE(r.usage.empty());
      continue;
    }
    CommandLine want;
    // This default comes from the caller, so it is set here before the row's change. In that order
    // the "-config=" row can replace it with an empty string and prove that an empty value is not
    // taken for a missing one.
    want.config = kDefaultConfig;
    tc.want(want);
    // The comparison goes field by field; a field added to CommandLine stays unchecked until it
    // gets a line here.
    EXPECT_EQ(r.line.config, want.config);
    EXPECT_EQ(r.line.setup, want.setup);
    EXPECT_EQ(r.line.server, want.server);
    EXPECT_EQ(r.line.applyUpdate, want.applyUpdate);
    EXPECT_EQ(r.line.protocol, want.protocol);
    EXPECT_EQ(r.line.positional, want.positional);
  }
}

TEST(FlagParse, UsageListsEveryOptionWithItsHelpText) {
  std::string usage = parseCommandLine({"-h"}, kDefaultConfig).usage;
  const std::vector<std::pair<std::string, std::string>> options = {
      {"config", "configuration file"},
      {"setup", "configure server and automatic update settings"},
      {"server", "HTTPS server origin (first configuration only)"},
      {"apply-update", "apply a verified update"},
      {"protocol", "handle the bellvanepc://open link"},
  };
  for (const auto& [name, help] : options) {
    SCOPED_TRACE(name);
    // Matches a prefix and takes the first hit, so an option listed earlier whose name merely
    // begins with this one would be found instead.
    size_t at = usage.find("  -" + name);
    ASSERT_NE(at, std::string::npos) << usage;
    // The help text belongs to this entry: it is the line right under the
    // option's own line, for the last entry as for every other.
    size_t lineEnd = usage.find('\n', at);
    ASSERT_NE(lineEnd, std::string::npos) << usage;
    // The 5 is four spaces and a tab. For "apply a verified update" (23 characters) 28 characters
    // are compared, so whatever follows the help text on that line is not checked.
    EXPECT_EQ(usage.substr(lineEnd + 1, 5 + help.size()), "    \t" + help) << usage;
  }
  // The default path must appear in the usage in double quotes.
  EXPECT_NE(usage.find("\"/opt/bv/config.dpapi\""), std::string::npos) << usage;
}

TEST(FlagParse, FlagSetKeepsDefaultsUntilSet) {
  FlagSet fs;
  fs.addString("name", "dflt", "a name");
  fs.addBool("on", true, "a switch");
  // "on" starts as true, so reading false afterwards shows that "=f" was understood and stored,
  // while the unmentioned "name" keeps its default.
  ParseResult r = fs.parse({"-on=f"});
  ASSERT_EQ(r.status, ParseStatus::kOk);
  EXPECT_EQ(fs.stringValue("name"), "dflt");
  EXPECT_FALSE(fs.boolValue("on"));
  // A defined h is an ordinary option, not the help request.
  fs.addBool("h", false, "defined here");
  // The same set is parsed a second time, now with h defined; its default is false, so true can
  // only come from this argument.
  r = fs.parse({"-h"});
  EXPECT_EQ(r.status, ParseStatus::kOk);
  EXPECT_TRUE(fs.boolValue("h"));
}

}  // namespace
}  // namespace bv
