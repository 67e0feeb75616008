/*
 * Builds Settings from an optional YAML file plus command-line overrides. The file is read,
 * stripped of a UTF-8 BOM, checked for valid UTF-8 and parsed, and its top level must be a
 * mapping. Overrides then replace its keys, and each key is converted, validated or defaulted.
 * Paths go through resolve_path, which expands ~user and environment variables, makes them
 * absolute and normalizes them. Every problem surfaces as a SettingsError naming the key or file.
 */
#include "config/settings.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "util/fs.h"
#include "util/text.h"
#include "util/yaml.h"

namespace config {

namespace {

using Value = util::yaml::Value;
namespace stdfs = std::filesystem;

// How a scalar reads when converted to text.
std::string to_text(const Value& v) {
  // Booleans become "True" or "False", and null becomes the empty string. Numbers and collections
  // use their dump text, so 8080 gives "8080".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "";
  if (v.is_number_float()) {
    std::string s = v.dump();
    return s;
  }
  if (v.is_number()) return v.dump();
  return v.dump();
}

// Any non-empty string is true, even "false" or "0". Zero, 0.0, null and an empty list or mapping
// are false.
bool truth(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Null gives an empty list, and a single string gives a one-item list ("git" gives ["git"]) unless
// it is empty. Each item of a list goes through to_text. Anything else is an error naming the key.
std::vector<std::string> text_list(const Value& v, const std::string& key) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.is_string()) {
    if (!v.get<std::string>().empty()) out.push_back(v.get<std::string>());
    return out;
  }
  if (!v.is_array()) throw SettingsError(key + " must be a list of texts");
  for (const auto& item : v) out.push_back(to_text(item));
  return out;
}

// Accepts an integer, or a string such as " +8080 " after trimming. Floats, booleans and strings
// like "80x", "8080.0" or "" are refused. The 0..65535 range is checked last.
int to_port(const Value& v) {
  long long n = 0;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    n = v.get<long long>();
  } else if (v.is_string()) {
    const std::string s = util::trim(v.get<std::string>());
    const char* b = s.data();
    const char* e = s.data() + s.size();
    // from_chars does not accept a leading '+', so one plus sign is skipped here by hand.
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, n);
    if (s.empty() || ec != std::errc() || p != e)
      throw SettingsError("invalid literal for an integer port: '" + v.get<std::string>() + "'");
  } else {
    throw SettingsError("port must be an integer, not '" + to_text(v) + "'");
  }
  if (n < 0 || n > 65535) throw SettingsError("port must be between 0 and 65535, not " + std::to_string(n));
  return static_cast<int>(n);
}

Value read_settings_file(const std::string& path) {
  std::error_code ec;
  // A missing path, or one that is not a regular file, yields an empty mapping rather than an
  // error. Such a run then fails only if stack_root is not also given by override.
  if (!stdfs::is_regular_file(path, ec)) return Value::object();
  std::string text;
  try {
    text = util::fs::read_file(path);
  } catch (const std::system_error& e) {
    throw SettingsError(e.what());
  }
  // The BOM is removed before the UTF-8 check, so the position reported below is counted after it.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (const auto bad = util::first_invalid_utf8(text); bad != std::string::npos) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text[bad]));
    throw SettingsError(path + ": not valid UTF-8: byte " + hex + " at position " + std::to_string(bad));
  }
  Value doc;
  try {
    doc = util::yaml::load(text);
  } catch (const util::yaml::YamlError& e) {
    throw SettingsError(path + ": " + e.what());
  }
  // An empty file, or one holding only comments, parses as null and counts as an empty mapping.
  if (doc.is_null()) return Value::object();
  if (!doc.is_object()) throw SettingsError(path + ": top level must be a mapping");
  return doc;
}

// Expands $NAME (letters, digits and underscore), ${NAME}, and on Windows %NAME%. An unset
// variable is kept as written: "$NOPE/x" stays "$NOPE/x". An unclosed "${" clears braced, leaving
// the name empty, so the '$' is copied literally.
std::string expand_env(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '$') {
      std::size_t j = i + 1;
      std::string name;
      bool braced = j < s.size() && s[j] == '{';
      if (braced) {
        const auto close = s.find('}', j + 1);
        if (close != std::string::npos) {
          name = s.substr(j + 1, close - j - 1);
          j = close + 1;
        } else {
          braced = false;
        }
      } else {
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
        name = s.substr(i + 1, j - i - 1);
      }
      if (!name.empty()) {
        if (auto v = util::fs::env(name)) {
          out += *v;
        } else {
          out += s.substr(i, j - i);
        }
        i = j;
        continue;
      }
    }
    // An unset %NAME% or a bare "%%" copies only this '%' and goes on scanning from the next
    // character.
    if (util::fs::is_windows() && s[i] == '%') {
      const auto close = s.find('%', i + 1);
      if (close != std::string::npos && close > i + 1) {
        if (auto v = util::fs::env(s.substr(i + 1, close - i - 1))) {
          out += *v;
          i = close + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// Splits "~name/rest" at the first slash or backslash and looks up name's home. When no home is
// found, the text is returned unchanged.
std::string expand_user(const std::string& s) {
  if (s.empty() || s[0] != '~') return s;
  const auto slash = s.find_first_of("/\\");
  const std::string user = s.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const auto home = util::fs::home_dir(user);
  if (!home) return s;
  return *home + (slash == std::string::npos ? "" : s.substr(slash));
}

}  // namespace

std::string resolve_path(const std::string& raw) {
  // The ~ is expanded before variables, so a variable whose value starts with ~ is not expanded
  // again.
  const std::string expanded = expand_env(expand_user(raw));
  std::error_code ec;
  stdfs::path p = stdfs::absolute(expanded, ec);
  if (ec) p = stdfs::path(expanded);
  // weakly_canonical resolves the part of the path that exists. On failure, a purely lexical
  // normalization is used instead.
  stdfs::path resolved = stdfs::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  std::string out = resolved.string();
  // Drops one trailing separator but keeps a lone root: "/opt/stack/" gives "/opt/stack", and "/"
  // stays "/".
  if (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

Settings load_settings(const std::optional<std::string>& config_path, const Overrides& overrides) {
  Value raw = Value::object();
  if (config_path && !config_path->empty()) raw = read_settings_file(*config_path);

  // Overrides are written into the raw mapping, so they pass through the same conversion and
  // checks as values from the file.
  if (overrides.stack_root) raw["stack_root"] = *overrides.stack_root;
  if (overrides.transport) raw["transport"] = *overrides.transport;
  if (overrides.host) raw["host"] = *overrides.host;
  if (overrides.port) raw["port"] = *overrides.port;
  if (overrides.log_level) raw["log_level"] = *overrides.log_level;

  // A key present with a null value counts as absent for every check that uses has.
  const auto has = [&](const char* k) { return raw.contains(k) && !raw[k].is_null(); };

  // stack_root is checked first, so its absence is reported before any other error.
  if (!has("stack_root") || to_text(raw["stack_root"]).empty())
    throw SettingsError("stack_root is required — set it in quorvel.yaml or pass --stack-root");

  Settings s;
  // This uses contains, not has, so a null transport becomes "" and fails the check. Case is
  // ignored, so "STDIO" is accepted.
  s.transport = util::ascii_lower(raw.contains("transport") ? to_text(raw["transport"]) : "sse");
  if (s.transport != "sse" && s.transport != "stdio")
    throw SettingsError("transport must be one of ['sse', 'stdio']");
  s.secret_backend = util::ascii_lower(raw.contains("secret_backend") ? to_text(raw["secret_backend"]) : "auto");
  if (s.secret_backend != "auto" && s.secret_backend != "env" && s.secret_backend != "keyring")
    throw SettingsError("secret_backend must be one of ['auto', 'env', 'keyring']");

  // A key written with no value keeps its default for the plain texts.
  if (has("host")) s.host = to_text(raw["host"]);
  if (has("port")) s.port = to_port(raw["port"]);
  if (has("relay_name")) s.relay_name = to_text(raw["relay_name"]);
  if (has("test_runner")) s.test_runner = util::ascii_lower(to_text(raw["test_runner"]));
  if (has("default_dbms")) s.default_dbms = util::ascii_lower(to_text(raw["default_dbms"]));
  if (has("log_level")) s.log_level = util::ascii_upper(to_text(raw["log_level"]));
  // A null shell_enabled reads as false through truth.
  if (raw.contains("shell_enabled")) s.shell_enabled = truth(raw["shell_enabled"]);
  if (raw.contains("shell_allowlist")) s.shell_allowlist = text_list(raw["shell_allowlist"], "shell_allowlist");
  if (has("python_path")) s.python_path = to_text(raw["python_path"]);
  if (raw.contains("platform_roots")) {
    for (const auto& r : text_list(raw["platform_roots"], "platform_roots")) s.platform_roots.push_back(resolve_path(r));
  }

  if (has("server_repos")) {
    const Value& repos = raw["server_repos"];
    if (!repos.is_object()) throw SettingsError("server_repos must be a mapping of server name to repository URL");
    for (const auto& [name, url] : repos.items()) s.server_repos[name] = to_text(url);
  }

  if (raw.contains("read_only")) s.read_only = truth(raw["read_only"]);
  // The override can only turn read-only on. Without --read-only, the file's value stands.
  if (overrides.read_only) s.read_only = true;

  if (has("http_token")) s.http_token = to_text(raw["http_token"]);
  // A non-empty environment token replaces the file's token; an empty variable is ignored.
  if (const auto from_env = util::fs::env(HTTP_TOKEN_ENV); from_env && !from_env->empty()) s.http_token = *from_env;
  // A header can only carry visible ASCII; any other token could never match.
  // The message names no part of the token: it must not reach a log.
  for (const char c : s.http_token)
    if (c <= ' ' || c > '~')
      throw SettingsError("http_token must be printable ASCII without blanks");

  // stack_root is resolved last, only after every other setting has passed its checks.
  s.stack_root = resolve_path(to_text(raw["stack_root"]));
  return s;
}

}  // namespace config
