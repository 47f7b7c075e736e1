/*
 * Checks how the service's options travel from command line and environment into Args, and from
 * there into typed settings, validation messages and a printable dump. A parser is bound to one
 * Args object, and parsing fills that object from the arguments plus a lookup function standing in
 * for the process environment. Numbers, sizes and durations stay as text in Args, so validation
 * can name the field and rule that refused them, and accessor functions convert them afterwards.
 * The remaining tests cover canonical forms of the URI and dump directory, and the size and
 * duration parsers themselves.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "cli/duration.hpp"
#include "cli/size.hpp"
#include "cmd/tarvex/args.hpp"
#include "paths/paths.hpp"

namespace {

using service::Args;

// Trailing slashes are dropped and "/api/" is added unless the path already ends in "/api". The
// comparison is case-sensitive, so "/API" counts as an ordinary path element and becomes
// "/API/api/".
TEST(ServiceArgs, CanonicalNbUri) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://netbox.example.com", "https://netbox.example.com/api/"},
      {"https://netbox.example.com/", "https://netbox.example.com/api/"},
      {"https://netbox.example.com/api", "https://netbox.example.com/api/"},
      {"https://netbox.example.com/api///", "https://netbox.example.com/api/"},
      {"https://netbox.example.com/API", "https://netbox.example.com/API/api/"},
      {"https://h/netbox/api/", "https://h/netbox/api/"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::CanonicalNbUri(c.in), c.want) << c.in;
}

// The directory is expanded, made absolute and cleaned in place, then given one closing slash so
// that a file name can be appended directly. The root already ends in its slash and must not
// become "//".
TEST(ServiceArgs, CanonicalDumpDir) {
  std::string home = paths::Clean(getpwuid(getuid())->pw_dir);
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~/dumps", home + "/dumps/"},
      {"/", "/"},
      {"./a/../b", cwd + "/b/"},
      {"/var//lib/tarvex/", "/var/lib/tarvex/"},
  };
  for (const auto& c : cases) {
    std::string dir = c.in;
    ASSERT_TRUE(service::CanonicalDumpDir(dir)) << c.in;
    EXPECT_EQ(dir, c.want);
  }
  std::string empty;
  auto st = service::CanonicalDumpDir(empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "empty path");
}

TEST(ServiceArgs, DumpShowsEveryFieldAndMasksTheToken) {
  Args a;
  a.CommonArgs.DoDebug = true;
  a.CommonArgs.TlsConfig = "/etc/tarvex/tls.yaml";
  a.ListenAddr = "tcp://:44333";
  a.NbUri = "https://nb/api/";
  a.NbToken = "s3cret-token";
  // Comparing the whole text also proves that the optional groups, such as the fleet options, stay
  // out of the dump while they hold their defaults. The twelve-character token appears as eight
  // asterisks, so its length is not shown either.
  std::string dump = strfmt::Sprintf("%#v", a);
  EXPECT_EQ(dump,
            "main.Args{\n"
            "  CommonArgs: tarvex.CommonArgs{\n"
            "    Version: false,\n"
            "    DetailVersion: false,\n"
            "    DoDebug: true,\n"
            "    TlsConfig: \"/etc/tarvex/tls.yaml\",\n"
            "  },\n"
            "  DumpDir: nil,\n"
            "  ListenAddr: \"tcp://:44333\",\n"
            "  NbUri: \"https://nb/api/\",\n"
            "  NbToken: \"********\",\n"
            "}");
  // A set directory is quoted where an unset one prints nil, and an empty token prints as an empty
  // string, so a reader of the dump can tell a missing token from a masked one.
  a.DumpDir = "/d/";
  a.NbToken.clear();
  dump = strfmt::Sprintf("%#v", a);
  EXPECT_NE(dump.find("DumpDir: \"/d/\""), std::string::npos);
  EXPECT_NE(dump.find("NbToken: \"\""), std::string::npos);
}

TEST(ServiceArgs, HelpTextOfTheService) {
  Args a;
  cli::Parser p = service::NewArgsParser(a, "tarvex");
  // The width of 200 keeps each description on one line; at 80 the long ones would wrap and these
  // substrings would not be found.
  std::string help = p.Help(200);
  for (const char* line : {
           "  -v, --version      Print the version and exit.\n",
           "  -V, --detail       Print detailed version info and exit.\n",
           "  -d, --debug        If specified, enable debug output. This will probably not be "
           "useful to you. [$TARVEX_DEBUG]\n",
           "      --dump-dir=    If specified, use this parent directory path to dump VM "
           "updates. Files are written in the form of <dump-dir>/<hypervisor>/<UNIX epoch>.json "
           "[$TARVEX_DUMPDIR]\n",
           "  -t, --token=       Specify the DCIM/NetBox token to use. [$QD_NBTOKEN]\n",
       }) {
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n---\n" << help;
  }
}

// The fleet options: their own help group after the application's, the parser's environment
// fallback, the shared validator's messages, and a dump that shows them only when they are used.
TEST(ServiceArgs, FleetOptions) {
  Args a;
  cli::Parser p = service::NewArgsParser(a, "tarvex");
  const std::string help = p.Help(80);
  const auto app = help.find("Application Options:\n");
  const auto fleet =
      help.find("\nFleet Options:\n      --lookup=      How VMs are found in NetBox: ");
  const auto helpGroup = help.find("\nHelp Options:\n");
  ASSERT_NE(fleet, std::string::npos) << help;
  EXPECT_LT(app, fleet);
  EXPECT_LT(fleet, helpGroup);
  for (const char* line :
       {"      --patch=       ", "      --recheck=     ", "      --nb-conns=    "}) {
    // Searching from the fleet heading onward means an option listed in an earlier group does not
    // satisfy the check.
    EXPECT_NE(help.find(line, fleet), std::string::npos) << line;
  }
  // Walks the help line by line; next - at is the line's length without its newline, which must
  // fit the 80 columns asked for.
  for (std::size_t at = 0, next; at < help.size(); at = next + 1) {
    next = help.find('\n', at);
    EXPECT_LE(next - at, 80u) << help.substr(at, next - at);
  }

  // Being static, the map can be used by a lambda that captures nothing, and assigning new
  // contents later changes what the same lookup returns.
  static std::map<std::string, std::string> env;
  env = {{"TARVEX_LOOKUP", "bulk"}, {"TARVEX_NBCONNS", "4"}};
  auto lookup = [](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // Mixes both sources: Recheck comes from the command line, Lookup and NbConns from the map. The
  // accessors then turn the stored text "90m" and "4" into a duration and a number.
  ASSERT_TRUE(p.Parse({"--recheck=90m"}, lookup));
  EXPECT_EQ(a.Lookup, "bulk");
  EXPECT_EQ(a.NbConns, "4");
  EXPECT_TRUE(service::BulkLookup(a));
  EXPECT_EQ(service::RecheckDuration(a), std::chrono::minutes(90));
  EXPECT_EQ(service::NbConnections(a), 4u);
  EXPECT_NE(strfmt::Sprintf("%#v", a).find(
                "  Lookup: \"bulk\",\n  Recheck: \"90m\",\n  NbConns: \"4\",\n"),
            std::string::npos);

  // Patch still has its default here, so it is left out of the dump even though its neighbours in
  // the group are shown.
  EXPECT_FALSE(service::BulkPatch(a));
  EXPECT_EQ(strfmt::Sprintf("%#v", a).find("Patch"), std::string::npos) << "shown when given";

  // A fresh Args keeps the values parsed above out of this case. Patch alone is enough to count as
  // a fleet option, and the dump then also prints Lookup with its default, "search".
  Args bulkPatch;
  cli::Parser r = service::NewArgsParser(bulkPatch, "tarvex");
  env = {{"TARVEX_PATCH", "bulk"}};
  ASSERT_TRUE(r.Parse({}, lookup));
  EXPECT_TRUE(service::BulkPatch(bulkPatch));
  EXPECT_TRUE(service::FleetOptionsGiven(bulkPatch));
  EXPECT_NE(strfmt::Sprintf("%#v", bulkPatch).find("  Lookup: \"search\",\n  Patch: \"bulk\",\n"),
            std::string::npos);

  // The lookup finds nothing, so this object holds pure defaults; it also serves as the starting
  // point for the invalid cases below.
  Args plain;
  cli::Parser q = service::NewArgsParser(plain, "tarvex");
  ASSERT_TRUE(q.Parse({}, [](const std::string&) -> std::optional<std::string> { return {}; }));
  EXPECT_FALSE(service::FleetOptionsGiven(plain));
  EXPECT_EQ(strfmt::Sprintf("%#v", plain).find("Lookup"), std::string::npos);
  EXPECT_EQ(service::NbConnections(plain), 16u);
  EXPECT_EQ(plain.Patch, "single");

  // A row spoils one field and names the rule expected to refuse it. The number of connections
  // shows three different refusals: 0 is under the minimum, 2000 over the maximum, and "ten" is no
  // number. Rows that omit patch get the valid "single".
  struct Bad {
    std::string lookup, recheck, conns, tag, field, patch = "single";
  } bad[] = {
      {"fast", "0", "16", "oneof", "Lookup"},         {"bulk", "1x", "16", "duration", "Recheck"},
      {"bulk", "-1h", "16", "duration", "Recheck"},   {"bulk", "1h", "0", "min", "NbConns"},
      {"bulk", "1h", "2000", "max", "NbConns"},       {"bulk", "1h", "ten", "number", "NbConns"},
      {"bulk", "1h", "16", "oneof", "Patch", "list"},
  };
  for (const auto& b : bad) {
    Args v = plain;
    // The other fields are filled in so that the spoiled one is the sole complaint; the message is
    // compared whole, and a second one would break the match.
    v.CommonArgs.TlsConfig = "/dev/null";
    v.NbToken = "t";
    v.Lookup = b.lookup;
    v.Recheck = b.recheck;
    v.NbConns = b.conns;
    v.Patch = b.patch;
    auto st = tarvex::Validate().Struct(service::ValidationFields(v));
    ASSERT_FALSE(st) << b.field;
    EXPECT_EQ(st.error().message(), "Key: 'Args." + b.field + "' Error:Field validation for '" +
                                        b.field + "' failed on the '" + b.tag + "' tag");
  }
}

// The options for what stops being reported: a help group of their own after the fleet's, the
// parser's environment fallback and the validator's messages.
TEST(ServiceArgs, InventoryOptions) {
  Args a;
  cli::Parser p = service::NewArgsParser(a, "tarvex");
  const std::string help = p.Help(80);
  const auto fleet = help.find("\nFleet Options:\n");
  const auto inventory = help.find("\nInventory Options:\n      --orphans=     VMs that NetBox ");
  ASSERT_NE(inventory, std::string::npos) << help;
  EXPECT_LT(fleet, inventory);
  EXPECT_LT(inventory, help.find("\nHelp Options:\n"));
  for (const char* line :
       {"      --grace=       ", "      --run-owner    ", "      --hv-metrics   "}) {
    EXPECT_NE(help.find(line, inventory), std::string::npos) << line;
  }

  static std::map<std::string, std::string> env;
  // RunningOwner is a switch, yet its variable carries text: "true" turns it on, just as naming
  // --hv-metrics without a value does on the command line.
  env = {{"TARVEX_ORPHANS", "clear"}, {"TARVEX_ORPHANGRACE", "3"}, {"TARVEX_RUNNINGOWNER", "true"}};
  auto lookup = [](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  ASSERT_TRUE(p.Parse({"--hv-metrics"}, lookup));
  // "clear" includes reporting, so both questions answer true for it.
  EXPECT_TRUE(service::ReportOrphans(a));
  EXPECT_TRUE(service::ClearOrphans(a));
  EXPECT_EQ(service::OrphanGrace(a), 3u);
  EXPECT_TRUE(a.RunningOwner);
  EXPECT_TRUE(a.MetricsPerHv);
  EXPECT_NE(strfmt::Sprintf("%#v", a).find("  Orphans: \"clear\",\n  OrphanGrace: \"3\",\n"),
            std::string::npos);

  Args plain;
  cli::Parser q = service::NewArgsParser(plain, "tarvex");
  ASSERT_TRUE(q.Parse({}, [](const std::string&) -> std::optional<std::string> { return {}; }));
  EXPECT_FALSE(service::InventoryOptionsGiven(plain));
  EXPECT_FALSE(service::ReportOrphans(plain));
  EXPECT_EQ(service::OrphanGrace(plain), 2u);
  EXPECT_EQ(strfmt::Sprintf("%#v", plain).find("Orphans"), std::string::npos);

  // "0" is a number and fails the minimum, whereas "two" already fails the number rule, so the tag
  // tells a user which kind of mistake was made.
  struct Bad {
    std::string orphans, grace, tag, field;
  } bad[] = {{"wipe", "2", "oneof", "Orphans"},
             {"report", "0", "min", "OrphanGrace"},
             {"report", "two", "number", "OrphanGrace"}};
  for (const auto& b : bad) {
    Args v = plain;
    v.CommonArgs.TlsConfig = "/dev/null";
    v.NbToken = "t";
    v.Orphans = b.orphans;
    v.OrphanGrace = b.grace;
    auto st = tarvex::Validate().Struct(service::ValidationFields(v));
    ASSERT_FALSE(st) << b.field;
    EXPECT_EQ(st.error().message(), "Key: 'Args." + b.field + "' Error:Field validation for '" +
                                        b.field + "' failed on the '" + b.tag + "' tag");
  }
}

// --inflight: a help group of its own after the others, sizes with binary units, and a bound
// too small for the largest document refused.
TEST(ServiceArgs, MemoryOptions) {
  Args a;
  cli::Parser p = service::NewArgsParser(a, "tarvex");
  const std::string help = p.Help(80);
  const auto memory =
      help.find("\nMemory Options:\n      --inflight=    The memory that documents ");
  ASSERT_NE(memory, std::string::npos) << help;
  EXPECT_LT(help.find("\nInventory Options:\n"), memory);
  EXPECT_LT(memory, help.find("\nHelp Options:\n"));
  EXPECT_NE(help.find("[$TARVEX_INFLIGHT]", memory), std::string::npos);

  auto none = [](const std::string&) -> std::optional<std::string> { return {}; };
  ASSERT_TRUE(p.Parse({}, none));
  // The default is 1 GiB, 1073741824 bytes, and like other defaults it does not appear in the
  // dump.
  EXPECT_EQ(service::InflightBytes(a), 1ull << 30);
  EXPECT_EQ(strfmt::Sprintf("%#v", a).find("Inflight"), std::string::npos) << "shown by default";

  Args given;
  cli::Parser q = service::NewArgsParser(given, "tarvex");
  ASSERT_TRUE(q.Parse({}, [](const std::string& name) -> std::optional<std::string> {
    if (name == "TARVEX_INFLIGHT") return "3GiB";
    return {};
  }));
  // 3 GiB is 3221225472 bytes, more than a signed 32-bit int holds, hence the 64-bit literal.
  EXPECT_EQ(service::InflightBytes(given), 3ull << 30);
  EXPECT_NE(strfmt::Sprintf("%#v", given).find("  Inflight: \"3GiB\",\n"), std::string::npos);

  // The lower bound sits between 870 and 871 MiB: 871 * 1048576 = 913309696, the same amount as
  // the second row, passes, while 870MiB is 912261120 and fails "minsize". Text that does not
  // parse as a size, such as "1 GiB" with its space or the lower-case "1gb", fails "size" instead.
  struct Case {
    std::string value, tag;  // no tag: valid
  } cases[] = {
      {"871MiB", ""},        {"913309696", ""},   {"2G", ""},        {"1TiB", ""},
      {"870MiB", "minsize"}, {"512M", "minsize"}, {"1 GiB", "size"}, {"1gb", "size"},
      {"-1G", "size"},       {"GiB", "size"},
  };
  for (const auto& c : cases) {
    Args v = a;
    v.CommonArgs.TlsConfig = "/dev/null";
    v.NbToken = "t";
    v.Inflight = c.value;
    auto st = tarvex::Validate().Struct(service::ValidationFields(v));
    if (c.tag.empty()) {
      EXPECT_TRUE(st) << c.value << ": " << st.error().message();
      // Valid rows stop here, since the checks below demand a failure.
      continue;
    }
    ASSERT_FALSE(st) << c.value;
    EXPECT_EQ(st.error().message(),
              "Key: 'Args.Inflight' Error:Field validation for 'Inflight' failed on the '" + c.tag +
                  "' tag")
        << c.value;
  }
}

// --vm-fields: a help group of its own after the others, the environment fallback, each item
// of the list checked by the validator's oneof rule, and a dump that shows it only when given.
TEST(ServiceArgs, VmFieldOptions) {
  Args a;
  cli::Parser p = service::NewArgsParser(a, "tarvex");
  const std::string help = p.Help(80);
  const auto fields = help.find("\nVM Field Options:\n      --vm-fields=   NetBox's own fields ");
  ASSERT_NE(fields, std::string::npos) << help;
  EXPECT_LT(help.find("\nMemory Options:\n"), fields);
  EXPECT_LT(fields, help.find("\nHelp Options:\n"));
  EXPECT_NE(help.find("[$TARVEX_VMFIELDS]", fields), std::string::npos);

  auto none = [](const std::string&) -> std::optional<std::string> { return {}; };
  ASSERT_TRUE(p.Parse({}, none));
  // No value means an empty list rather than a list holding one empty item, which the validator
  // would refuse.
  EXPECT_TRUE(service::VmFieldList(a).empty());
  EXPECT_EQ(strfmt::Sprintf("%#v", a).find("VmFields"), std::string::npos) << "shown by default";

  Args given;
  cli::Parser q = service::NewArgsParser(given, "tarvex");
  ASSERT_TRUE(q.Parse({}, [](const std::string& name) -> std::optional<std::string> {
    if (name == "TARVEX_VMFIELDS") return "memory,status";
    return {};
  }));
  EXPECT_EQ(service::VmFieldList(given), (std::vector<std::string>{"memory", "status"}));
  EXPECT_NE(strfmt::Sprintf("%#v", given).find("  VmFields: \"memory,status\",\n"),
            std::string::npos);

  // The value is split at commas without trimming, and empty items are kept. "status," gives
  // "status" and "", so item 1 is refused; "status, vcpus" fails at item 1 because of the leading
  // space. "vcpus;memory" has no comma and is one unknown item, number 0. Repeated names are
  // accepted.
  struct Case {
    std::string value;
    int bad;  // the first item the validator refuses; -1: valid
  } cases[] = {
      {"", -1},
      {"status", -1},
      {"status,vcpus,memory", -1},
      {"vcpus,vcpus", -1},
      {"disk", 0},
      {"status,", 1},
      {",status", 0},
      {"status, vcpus", 1},
      {"Status", 0},
      {"status,,vcpus", 1},
      {"vcpus;memory", 0},
  };
  for (const auto& c : cases) {
    Args v = a;
    v.CommonArgs.TlsConfig = "/dev/null";
    v.NbToken = "t";
    v.VmFields = c.value;
    auto st = tarvex::Validate().Struct(service::ValidationFields(v));
    if (c.bad < 0) {
      EXPECT_TRUE(st) << c.value << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.value;
    // The index becomes part of the field name, as in "VmFields[1]", so the message points at the
    // offending item.
    const std::string name = "VmFields[" + std::to_string(c.bad) + "]";
    EXPECT_EQ(st.error().message(), "Key: 'Args." + name + "' Error:Field validation for '" + name +
                                        "' failed on the 'oneof' tag")
        << c.value;
  }
}

// --create and --cluster: a help group of their own after the others, each with its variable,
// and the dump of the options unchanged without them.
TEST(ServiceArgs, CreationOptions) {
  Args a;
  cli::Parser p = service::NewArgsParser(a, "tarvex");
  const std::string help = p.Help(80);
  const auto creation = help.find("\nCreation Options:\n      --create ");
  ASSERT_NE(creation, std::string::npos) << help;
  EXPECT_LT(help.find("\nMemory Options:\n"), creation);
  EXPECT_LT(creation, help.find("\nHelp Options:\n"));
  EXPECT_NE(help.find("[$TARVEX_CREATE]", creation), std::string::npos);
  EXPECT_NE(help.find("--cluster=", creation), std::string::npos);
  EXPECT_NE(help.find("[$TARVEX_CLUSTER]", creation), std::string::npos);

  auto none = [](const std::string&) -> std::optional<std::string> { return {}; };
  ASSERT_TRUE(p.Parse({}, none));
  EXPECT_FALSE(a.Create);
  EXPECT_EQ(a.Cluster, "");
  const std::string dump = strfmt::Sprintf("%#v", a);
  EXPECT_EQ(dump.find("Create"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("Cluster"), std::string::npos) << dump;

  using Env = std::optional<std::string> (*)(const std::string&);
  // Lambdas without captures convert to a plain function pointer, which lets the table below store
  // a different environment in each row.
  const Env both = [](const std::string& name) -> std::optional<std::string> {
    if (name == "TARVEX_CREATE") return "true";
    if (name == "TARVEX_CLUSTER") return "vm-hosts";
    return {};
  };
  // Sources are merged option by option: in the third row Create still comes from the environment
  // although Cluster is taken from the command line. The last row passes the value as a separate
  // argument and shows that a cluster can be given without --create.
  struct Case {
    std::vector<std::string> argv;
    Env env;
    bool create;
    std::string cluster;
  } cases[] = {
      {{"--create"}, none, true, ""},
      {{}, both, true, "vm-hosts"},
      {{"--cluster=prod 1"}, both, true, "prod 1"},  // the command line wins
      {{"--cluster", "c"}, none, false, "c"},
  };
  for (const auto& c : cases) {
    // A new Args for each row, so that a switch turned on by one row cannot leak into the next.
    Args given;
    cli::Parser q = service::NewArgsParser(given, "tarvex");
    ASSERT_TRUE(q.Parse(c.argv, c.env));
    EXPECT_EQ(given.Create, c.create);
    EXPECT_EQ(given.Cluster, c.cluster);
    // Once either option is given both lines are printed, including "Create: false" in the last
    // row.
    EXPECT_NE(strfmt::Sprintf("%#v", given)
                  .find(std::string("  Create: ") + (c.create ? "true" : "false") +
                        ",\n  Cluster: \"" + c.cluster + "\",\n"),
              std::string::npos);
  }
}

// Units are powers of 1024, and the short and long spellings agree: "64K" and "64KiB" are both
// 65536. The largest TiB count that fits 64 bits is 16777215, because 16777216 is 2^24 and 2^24 *
// 2^40 = 2^64.
TEST(ServiceArgs, Sizes) {
  struct Case {
    std::string text;
    std::uint64_t want;
  } cases[] = {
      {"0", 0},          {"4096", 4096},      {"7B", 7},
      {"64K", 64 << 10}, {"64KiB", 64 << 10}, {"3M", 3 << 20},
      {"1GiB", 1 << 30}, {"2T", 2ull << 40},  {"16777215TiB", 16777215ull << 40},
  };
  for (const auto& c : cases) {
    auto n = cli::ParseSize(c.text);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(*n, c.want) << c.text;
  }
  // Both overflow forms must be refused, not wrapped to a small number: 16777216TiB through the
  // multiplication, and 18446744073709551616, which is 2^64, while reading the digits. Fractions,
  // signs, spaces and decimal-style units such as "1KB" are refused as well.
  for (std::string bad : {"", "G", "1.5G", "1 G", "1g", "1KB", "16777216TiB", "+1", "1GiBs",
                          "18446744073709551616"}) {
    EXPECT_FALSE(cli::ParseSize(bad)) << bad;
  }
}

// Parts with different units add up, and a fraction is allowed, so "1h30m" and "1.5h" both give 90
// minutes. Zero is accepted without a unit; other numbers need one, as the refused "1" below
// shows.
TEST(ServiceArgs, Durations) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", {}},
      {"90s", std::chrono::seconds(90)},
      {"1h30m", std::chrono::minutes(90)},
      {"1.5h", std::chrono::minutes(90)},
      {"250ms", std::chrono::milliseconds(250)},
      {"2us", std::chrono::microseconds(2)},
      {"7ns", std::chrono::nanoseconds(7)},
  };
  for (const auto& c : cases) {
    auto d = cli::ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // 9999999 hours is about 3.6e25 nanoseconds, while a signed 64-bit count ends near 9.2e18,
  // roughly 2.56 million hours, so this must fail instead of overflowing. Negative spans are
  // refused here too, in line with "-1h" failing the "duration" rule for Recheck.
  for (std::string bad : {"", "1", "h", "1hh", "-1s", "1 h", "9999999h", ".h"}) {
    EXPECT_FALSE(cli::ParseDuration(bad)) << bad;
  }
}

}  // namespace
