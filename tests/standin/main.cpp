// netbox-standin: serves NetBox's REST API for tarvex from memory, until SIGTERM or SIGINT.
// The first line on standard output is the base URL to give tarvex as its NetBox URI.
#include <boost/json/parse.hpp>
#include <charconv>
#include <csignal>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "support/netbox_standin.hpp"

namespace {

namespace json = boost::json;
using netbox_standin::Options;
using netbox_standin::Server;

constexpr std::string_view kUsage =
    "usage: netbox-standin [--listen HOST:PORT] [--token TOKEN]... [--seed FILE]\n"
    "                      [--latency-ms N] [--page-size N] [--threads N] [--log FILE]\n"
    "                      [--fault KIND:PERCENT]...\n"
    "\n"
    "  --listen HOST:PORT  loopback address to listen on (default 127.0.0.1:0, a free port)\n"
    "  --token TOKEN       accepted API token, v1 (40 characters) or v2 (nbt_KEY.SECRET);\n"
    "                      repeatable; default 0123456789abcdef0123456789abcdef01234567\n"
    "  --seed FILE         JSON array of VMs: {\"name\", \"display\"?, \"id\"?, "
    "\"custom_fields\"?}\n"
    "  --latency-ms N      delay before every reply\n"
    "  --page-size N       default page size of searches (default 50)\n"
    "  --threads N         server threads (default 1)\n"
    "  --log FILE          append one line per request: method, target, body\n"
    "  --fault KIND:PERCENT  hit this share of requests with a fault, drawn at random;\n"
    "                      KIND is an HTTP status (500-599), reset, drop, truncate or hang\n"
    "                      (no reply until the client gives up); repeatable, tried in order\n"
    "\n"
    "On SIGTERM or SIGINT it stops and prints the number of requests it read.\n";

// What ParseArgs gathers. The options go to Server::Start; main applies the rest to the running
// server. An empty seedFile or logFile means that nothing is loaded or logged.
struct Settings {
  Options options;
  std::string seedFile;
  std::string logFile;
  unsigned latencyMs = 0;
  std::vector<netbox_standin::Fault> faults;
};

// The whole text must be a number that fits T. from_chars stops at the first character it cannot
// use, so the test of end turns down "12x"; "70000" for a 16-bit T fails through ec, and so do an
// empty text and, for an unsigned T, "-1".
template <class T>
errors::Result<T> Number(std::string_view flag, std::string_view text) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return errors::Fail(std::string(flag) + ": not a number: " + std::string(text));
  }
  return v;
}

// "503:5" or "hang:0.5": a fault for the given percentage of requests.
errors::Result<netbox_standin::Fault> ParseFault(std::string_view text) {
  using netbox_standin::Fault;
  const std::size_t colon = text.find(':');
  const auto bad = [&] {
    return errors::Fail("--fault: want KIND:PERCENT, such as 503:5 or reset:2, not " +
                        std::string(text));
  };
  if (colon == std::string_view::npos) return bad();
  const std::string_view kind = text.substr(0, colon), share = text.substr(colon + 1);
  double percent = 0;
  const auto [end, ec] = std::from_chars(share.data(), share.data() + share.size(), percent);
  // Fractions are allowed and both ends count: 0, 0.5 and 100 all pass.
  if (ec != std::errc{} || end != share.data() + share.size() || percent < 0 || percent > 100) {
    return bad();
  }
  Fault fault;
  if (kind == "reset") {
    fault = Fault::Reset();
  } else if (kind == "drop") {
    fault = Fault::Drop();
  } else if (kind == "truncate") {
    fault = Fault::Truncate();
  } else if (kind == "hang") {
    fault = Fault::Hang();
  } else if (auto status = Number<unsigned>("--fault", kind);
             status && *status >= 500 && *status <= 599) {
    // Reached when the kind is none of the words above but a whole number from 500 to 599. For
    // "404" or "abc" the last branch answers with the KIND:PERCENT message, and Number's own error
    // text is not used.
    fault = Fault::Reply(*status, R"({"detail":"Injected server error"})");
  } else {
    return bad();
  }
  // Sometimes gets a fraction rather than a percentage: "503:5" gives 0.05.
  return fault.Sometimes(percent / 100.0);
}

// Reads the options as pairs of flag and value and stops at the first error. Tokens and faults add
// up when repeated; for the other options the last value wins. Help ends the process here, before
// a server exists.
errors::Result<Settings> ParseArgs(int argc, char** argv) {
  Settings s;
  s.options.keepLog = false;  // --log writes each request out; memory stays flat on long runs
  bool tokenGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    // The flag's name has not been looked at yet, so a known flag without a value and an unknown
    // flag at the end share this message. The next argument is taken as the value whatever it
    // looks like: "--log --seed" logs to a file named "--seed".
    if (i + 1 >= argc) return errors::Fail(std::string(flag) + ": unknown option or missing value");
    const std::string_view value = argv[++i];
    if (flag == "--listen") {
      // The last colon splits, because an IPv6 host has colons of its own: "[::1]:8080" becomes
      // "[::1]" and "8080", and the brackets are then cut off to leave "::1".
      const std::size_t colon = value.rfind(':');
      if (colon == std::string_view::npos) return errors::Fail("--listen: want HOST:PORT");
      std::string_view host = value.substr(0, colon);
      if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
      auto port = Number<std::uint16_t>(flag, value.substr(colon + 1));
      if (!port) return std::unexpected(port.error());
      s.options.host = std::string(host);
      s.options.port = *port;
    } else if (flag == "--token") {
      // The first --token drops the default token, later ones add to the list. Without the flag
      // the default stays accepted.
      if (!tokenGiven) s.options.tokens.clear();
      tokenGiven = true;
      s.options.tokens.push_back({.value = std::string(value), .writable = true});
    } else if (flag == "--seed") {
      s.seedFile = value;
    } else if (flag == "--log") {
      s.logFile = value;
    } else if (flag == "--fault") {
      auto fault = ParseFault(value);
      if (!fault) return std::unexpected(fault.error());
      s.faults.push_back(*fault);
    } else if (flag == "--latency-ms") {
      auto v = Number<unsigned>(flag, value);
      if (!v) return std::unexpected(v.error());
      s.latencyMs = *v;
    } else if (flag == "--page-size") {
      auto v = Number<std::size_t>(flag, value);
      if (!v || *v == 0) return errors::Fail("--page-size: want a positive number");
      s.options.pageSize = *v;
    } else if (flag == "--threads") {
      auto v = Number<unsigned>(flag, value);
      if (!v || *v == 0) return errors::Fail("--threads: want a positive number");
      s.options.threads = *v;
    } else {
      return errors::Fail(std::string(flag) + ": unknown option");
    }
  }
  return s;
}

// Adds each VM as soon as it has passed its checks, so an error at the third entry leaves the
// first two in the server; main exits on any error. An empty array is valid and adds nothing.
errors::Status Seed(Server& server, const std::string& file) {
  std::ifstream in(file);
  if (!in) return errors::Fail(file + ": cannot read");
  std::stringstream text;
  text << in.rdbuf();
  // With an error code passed in, parse reports bad JSON through it instead of throwing.
  boost::system::error_code ec;
  const json::value doc = json::parse(text.str(), ec);
  if (ec) return errors::Fail(file + ": " + ec.message());
  if (!doc.is_array()) return errors::Fail(file + ": want a JSON array of VMs");
  std::size_t index = 0;
  for (const json::value& item : doc.as_array()) {
    // Positions in messages count from 0, so the first entry is "VM 0".
    const std::string where = file + ": VM " + std::to_string(index++);
    const json::object* o = item.if_object();
    if (!o || !o->contains("name") || !o->at("name").is_string()) {
      return errors::Fail(where + ": want an object with a text \"name\"");
    }
    netbox_standin::Vm vm{.name = std::string(o->at("name").as_string())};
    if (const json::value* id = o->if_contains("id")) {
      // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both
      // kinds are tested. 0, -3, 1.5 and null are all refused; leave the key out to give no id.
      if (!id->is_uint64() && !(id->is_int64() && id->as_int64() > 0)) {
        return errors::Fail(where + ": \"id\" must be a positive integer");
      }
      vm.id = id->to_number<std::uint64_t>();
    }
    // A null counts as a missing key here, and likewise for custom_fields below.
    if (const json::value* display = o->if_contains("display"); display && !display->is_null()) {
      if (!display->is_string()) return errors::Fail(where + ": \"display\" must be a text");
      vm.display = std::string(display->as_string());
    }
    if (const json::value* fields = o->if_contains("custom_fields"); fields && !fields->is_null()) {
      if (!fields->is_object())
        return errors::Fail(where + ": \"custom_fields\" must be an object");
      vm.customFields = fields->as_object();
    }
    server.AddVm(std::move(vm));
  }
  return {};
}

// One line per request; a body's line breaks are written as \n so that a line stays a request.
std::string LogLine(const netbox_standin::LoggedRequest& r) {
  std::string line = r.method + " " + r.target;
  // A request without a body ends after its target, with no trailing space.
  if (!r.body.empty()) {
    line += " ";
    for (const char c : r.body) {
      if (c == '\n') {
        line += "\\n";
      } else if (c == '\r') {
        line += "\\r";
      } else {
        line += c;
      }
    }
  }
  return line + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = ParseArgs(argc, argv);
  if (!settings) {
    std::cerr << "netbox-standin: " << settings.error().message() << "\n" << kUsage;
    return 2;
  }
  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Threads inherit this mask. A signal that arrives during the setup below stays pending until
  // sigwait takes it, so the program then stops right after printing its URL.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = Server::Start(settings->options);
  if (!server) {
    std::cerr << "netbox-standin: " << server.error().message() << "\n";
    return 2;
  }
  if (!settings->seedFile.empty()) {
    if (auto seeded = Seed(**server, settings->seedFile); !seeded) {
      std::cerr << "netbox-standin: " << seeded.error().message() << "\n";
      return 2;
    }
  }
  (*server)->SetLatency(std::chrono::milliseconds(settings->latencyMs));
  // Added in command-line order, which is the order they are tried in.
  for (const auto& fault : settings->faults) (*server)->AddFault(fault);

  // The request handler captures both by reference, so they are declared here in main and not
  // inside the if block, where they would be gone before the first request.
  std::ofstream log;
  std::mutex logMutex;
  if (!settings->logFile.empty()) {
    // Append mode keeps the lines of earlier runs.
    log.open(settings->logFile, std::ios::app);
    if (!log) {
      std::cerr << "netbox-standin: " << settings->logFile << ": cannot open\n";
      return 2;
    }
    (*server)->OnRequest([&](const netbox_standin::LoggedRequest& r) {
      // Keeps lines whole should several server threads log at once.
      std::lock_guard lock(logMutex);
      log << LogLine(r) << std::flush;
    });
  }

  // Printed last, so whoever waits for this line finds the VMs, faults and log in place. endl
  // flushes it, which matters when standard output is a pipe.
  std::cout << (*server)->BaseUrl() << std::endl;
  int signal = 0;
  sigwait(&stopSignals, &signal);
  (*server)->Stop();
  std::cout << "requests " << (*server)->Requests() << std::endl;
  return 0;
}
