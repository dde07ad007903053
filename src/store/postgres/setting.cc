// src/store/postgres/setting.cc
#include "store/postgres/setting.h"

#include <libpq-fe.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "store/postgres/secrets.h"

namespace store::postgres {
namespace {

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// The options libpq reads from `conninfo`, keyword to value, those set only; nullopt with
// libpq's reason when it cannot parse them.
std::variant<std::map<std::string, std::string>, std::string> parseOptions(
    const std::string& conninfo) {
  char* error = nullptr;
  const Options parsed(PQconninfoParse(conninfo.c_str(), &error), &PQconninfoFree);
  if (parsed == nullptr) {
    // Copied before PQfreemem() releases libpq's buffer. libpq can fail without a message when
    // memory runs out, hence the fallback text.
    std::string reason = error != nullptr ? error : "libpq cannot read it";
    PQfreemem(error);
    return reason;
  }
  std::map<std::string, std::string> set;
  for (const PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option) {
    // An empty value counts as unset, so "host=" looks to the callers as if host were absent.
    if (option->val != nullptr && option->val[0] != '\0') set[option->keyword] = option->val;
  }
  return set;
}

// An empty port of a list stands for the default one.
bool isPort(std::string_view text) {
  // Blanks around a number are accepted; 0 and 65536 are refused, 1 and 65535 pass.
  text = base::trimSpaceTab(text);
  if (text.empty()) return true;
  const std::optional<std::int64_t> number = base::parseInt64(text);
  return number && *number >= 1 && *number <= 65535;
}

// A keyword and its accepted values, compared exactly, case included. Both settings fill all six
// places; one with fewer values would leave empty entries, which refusal() would accept and list.
struct Choices {
  std::string_view keyword;
  std::array<std::string_view, 6> values;
};

// The settings whose values libpq checks only when it connects.
constexpr std::array<Choices, 2> kChoices = {{
    {"sslmode", {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}},
    {"target_session_attrs",
     {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}},
}};

// Why libpq would refuse the options at every connect; empty when it would not.
std::string refusal(const std::map<std::string, std::string>& options) {
  // Points into `options`, so nothing is copied; null means unset or empty, as parseOptions()
  // drops empty values.
  const auto find = [&](const char* keyword) -> const std::string* {
    const auto it = options.find(keyword);
    return it == options.end() ? nullptr : &it->second;
  };
  // With neither host nor hostaddr there is still one host, the default, for the ports to be
  // paired with.
  std::size_t hosts = 1;
  const std::string* host = find("host");
  const std::string* hostaddr = find("hostaddr");
  if (host != nullptr) hosts = base::split(*host, ',').size();
  if (hostaddr != nullptr) {
    const std::size_t addresses = base::split(*hostaddr, ',').size();
    if (host != nullptr && addresses != hosts) {
      return std::to_string(hosts) + " hosts and " + std::to_string(addresses) +
             " hostaddr values cannot be paired";
    }
    // When hostaddr is given its count decides. It equals the host count if both are set, and
    // stands alone otherwise.
    hosts = addresses;
  }
  if (const std::string* port = find("port")) {
    const std::vector<std::string_view> ports = base::split(*port, ',');
    for (const std::string_view one : ports) {
      if (!isPort(one))
        return "the port \"" + std::string(one) + "\" is not a number from 1 to 65535";
    }
    // A single port serves every host, so only a longer list must match: "host=a,b,c port=5432"
    // passes, while "host=a,b,c port=5432,5433" gives "2 ports cannot be paired with 3 hosts".
    if (ports.size() > 1 && ports.size() != hosts) {
      return std::to_string(ports.size()) + " ports cannot be paired with " +
             std::to_string(hosts) + (hosts == 1 ? " host" : " hosts");
    }
  }
  for (const Choices& choices : kChoices) {
    const std::string* value = find(std::string(choices.keyword).c_str());
    if (value == nullptr) continue;
    bool known = false;
    std::string listed;
    for (const std::string_view choice : choices.values) {
      known = known || choice == *value;
      // The list is built while searching, for the refusal text only; the separator goes before
      // every value but the first.
      listed += listed.empty() ? "" : ", ";
      listed += choice;
    }
    if (!known) {
      return std::string(choices.keyword) + " \"" + *value + "\" is none of " + listed;
    }
  }
  return {};
}

// `text` on one line: control characters written as escapes, trailing line feeds dropped.
std::string oneLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out;
  for (const char c : text) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass as below
    // 0x20; the cast keeps them out of the escapes.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\x";
      // High half first: an escape character, byte 0x1b, becomes "\x1b".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

bool isUri(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

// What `value` of `variable` names, or the fatal reason; `unsetMeans` completes "leave it
// unset for ...".
DatabaseSetting parseServer(const char* value, std::string_view variable,
                            std::string_view unsetMeans) {
  // Unset and empty are alike: no server is named, and that is no error.
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string conninfo(value);
  std::string shown = maskPassword(conninfo);
  // Captures `shown` by reference, so the shorter text set further down is the one that appears in
  // the message.
  const auto reject = [&](std::string_view reason) -> DatabaseSetting {
    return std::string(variable) + "=\"" + oneLine(shown) +
           "\" is not a PostgreSQL connection string: " + oneLine(reason) +
           "; leave it unset for " + std::string(unsetMeans) +
           ", or give a URI (postgresql://...) or key/value pairs (host=... dbname=...)";
  };
  const auto parsed = parseOptions(conninfo);
  if (const auto* reason = std::get_if<std::string>(&parsed)) {
    // Where libpq stopped reading pairs, a password's end is a guess, and libpq's text quotes
    // the word it stopped at: from the first password keyword on, nothing is shown.
    const std::size_t keyword = conninfo.find("password");
    // Example: in "host=db password=a b" libpq takes "a" as the password and stops at "b", which
    // its message would quote. The setting is shown as "host=db password***" instead, and libpq's
    // reason is left out.
    if (!isUri(conninfo) && keyword != std::string::npos) {
      shown = conninfo.substr(0, keyword) + "password***";
      return reject(
          "libpq cannot read it; where it stopped is not shown, as it may be part of "
          "the password");
    }
    // libpq's texts quote the part they could not read, which may hold the password.
    return reject(redactPasswords(*reason, conninfo));
  }
  const auto& options = std::get<std::map<std::string, std::string>>(parsed);
  // A string of blanks parses without error but sets nothing. A URI that sets nothing is still a
  // deliberate choice of PostgreSQL with its defaults.
  if (options.empty() && !isUri(conninfo)) return reject("it is blank");
  // The refusal quotes values from the string, so it is redacted like libpq's own texts.
  if (const std::string reason = refusal(options); !reason.empty()) {
    return reject(redactPasswords(reason, conninfo));
  }
  // The string is kept as given, password included, since connecting needs it; mask it before
  // showing it anywhere.
  return ServerSetting{conninfo};
}

}  // namespace

DatabaseSetting parseDatabase(const char* value) {
  return parseServer(value, kDatabaseVariable, "./database/data.db");
}

DatabaseSetting parseDatabaseRead(const char* value, bool writeServer) {
  DatabaseSetting setting =
      parseServer(value, kDatabaseReadVariable, std::string(kDatabaseVariable) + "'s server");
  auto* read = std::get_if<ServerSetting>(&setting);
  // Unset or already rejected: returned as it is, so a malformed string is reported before a
  // missing write server.
  if (read == nullptr) return setting;
  if (!writeServer) {
    return std::string(kDatabaseReadVariable) + "=\"" + oneLine(maskPassword(read->conninfo)) +
           "\" is set, but " + std::string(kDatabaseVariable) +
           " names no PostgreSQL server; set both, or leave " + std::string(kDatabaseReadVariable) +
           " unset";
  }
  const auto parsed = parseOptions(read->conninfo);
  // parseServer() accepted this same string, so the parse yields options; on a reason instead,
  // std::get would throw.
  const auto& options = std::get<std::map<std::string, std::string>>(parsed);
  // An explicit choice in the string is kept. PQconninfoParse() does not look at the environment,
  // so a default set there does not count as one.
  if (options.count("target_session_attrs") == 0) {
    std::string& conninfo = read->conninfo;
    if (!isUri(conninfo)) {
      conninfo += " target_session_attrs=prefer-standby";
    } else {
      // The separator depends on the URI's end: "h/d" gets "?", "h/d?user=u" gets "&", and "h/d?"
      // gets none.
      if (!conninfo.ends_with('?') && !conninfo.ends_with('&')) {
        conninfo += conninfo.find('?') == std::string::npos ? '?' : '&';
      }
      conninfo += "target_session_attrs=prefer-standby";
    }
  }
  // `read` points into `setting`, so the text appended above is part of what is returned.
  return setting;
}

// Built from the keywords added at the end only, so the password keyword's value is not among
// them. The result is empty when libpq cannot parse the string.
std::string describeServer(std::string_view conninfo) {
  const auto parsed = parseOptions(std::string(conninfo));
  const auto* given = std::get_if<std::map<std::string, std::string>>(&parsed);
  if (given == nullptr) return {};
  std::map<std::string, std::string> defaults;
  const Options fromEnvironment(PQconndefaults(), &PQconninfoFree);
  // PQconndefaults() returns null when memory runs out; the defaults then stay empty and only the
  // string's own values are described.
  for (const PQconninfoOption* option = fromEnvironment.get();
       option != nullptr && option->keyword != nullptr; ++option) {
    if (option->val != nullptr && option->val[0] != '\0') defaults[option->keyword] = option->val;
  }
  std::string described;
  // The string's value comes first. With `fallBack` libpq's default is tried next, and a keyword
  // with neither is left out.
  const auto add = [&](const char* keyword, bool fallBack) {
    auto it = given->find(keyword);
    if (it == given->end() && fallBack) {
      it = defaults.find(keyword);
      if (it == defaults.end()) return;
    } else if (it == given->end()) {
      return;
    }
    if (!described.empty()) described += ' ';
    described += keyword;
    described += '=';
    described += oneLine(it->second);
  };
  // libpq connects to hostaddr when it is given, so a default host would name a place the
  // connection does not go to.
  add("host", given->count("hostaddr") == 0);
  add("hostaddr", false);
  add("port", true);
  add("dbname", true);
  add("user", true);
  add("service", false);
  add("target_session_attrs", false);
  return described;
}

}  // namespace store::postgres
