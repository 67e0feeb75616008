/*
 * Writes each stack server's configuration and edits the connector's server registry.
 * configure_mcp_server checks the name against the registry and hands it to one routine: onec
 * fills missing defaults in its YAML, querydb writes a JSON file of databases from credential
 * profiles, and syntax runs the index build in the server's virtual environment. querydb's file
 * holds only ${QV_...} placeholders, whose values services supply from the same profiles through
 * env_key when the server starts. Registry operations go through connector_config and record an
 * audit entry.
 */
#include "core/server_config.h"

#include <algorithm>
#include <set>

#include "core/connector_config.h"
#include "core/http.h"
#include "core/mcp_registry.h"
#include "core/platform.h"
#include "core/proc.h"
#include "core/service_configs.h"
#include "util/fs.h"

namespace core::server_config {

namespace fs = std::filesystem;
using util::Doc;
using platform::path_text;

namespace {

// The test is independent of locale, so every non-ASCII byte counts as a separator in env_key.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string text_field(const Record& profile, const char* key) {
  const auto it = profile.find(key);
  if (it == profile.end() || it->is_null()) return "";
  // A missing or null field gives "". Non-string values are dumped, so the number 5 gives "5".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string placeholder(const std::string& profile_name, const std::string& suffix) {
  // For example, profile "prod db" with suffix "USER" gives "${QV_PROD_DB_USER}".
  return "${" + env_key(profile_name, suffix) + "}";
}

// The entry the querydb server reads for one credential profile: the
// connection target and placeholders, never a credential.
Doc database_entry(const std::string& profile_name, const Record& profile) {
  // Only a "kind" equal to the string "file" makes a file entry. Anything else, including no kind
  // at all, makes a read-only server entry.
  const auto kind = profile.find("kind");
  if (kind != profile.end() && *kind == "file")
    return Doc{{"type", "file"},
               {"file", text_field(profile, "file")},
               {"user", placeholder(profile_name, "USER")},
               {"password", placeholder(profile_name, "PASS")}};
  return Doc{{"type", "server"},
             {"srvr", text_field(profile, "srvr")},
             {"ref", text_field(profile, "ref")},
             {"readonly", true},
             {"user", placeholder(profile_name, "USER")},
             {"password", placeholder(profile_name, "PASS")}};
}

// The file is rewritten whole; the lock keeps two configurations from
// interleaving, the rename keeps a reader from ever seeing half a file.
void write_json(const fs::path& path, const Doc& doc) {
  fs::create_directories(path.parent_path());
  util::fs::FileLock lock(path);
  // Writes with a two-space indent and leaves non-ASCII unescaped. Invalid UTF-8 is replaced
  // instead of throwing.
  util::fs::write_file_atomic(path, doc.dump(2, ' ', false, Doc::error_handler_t::replace));
}

Doc configure_onec(const Runtime& rt, std::optional<bool> rag) {
  const fs::path file = rt.layout.onec_configs_yaml();
  const int port = mcp_registry::get("onec")->default_port;
  // Only missing keys get defaults, and existing values are kept. "rag" is overwritten only when
  // the caller passes it.
  const Doc written = service_configs::update_onec_configs(file, [&](Doc& doc) {
    if (!doc.contains("transport")) doc["transport"] = "sse";
    if (!doc.contains("host")) doc["host"] = "127.0.0.1";
    if (!doc.contains("port")) doc["port"] = port;
    if (!doc.contains("configs")) doc["configs"] = Doc::array();
    if (rag) doc["rag"] = *rag;
  });
  const Doc& configs = written["configs"];
  const std::size_t count = configs.is_array() || configs.is_object() ? configs.size() : 0;
  // With no "rag" key the answer reports true. "configs" counts entries of an array or mapping,
  // and any other type counts as 0.
  return util::ok({{"name", "onec"},
                   {"config_file", path_text(file)},
                   {"rag", written.contains("rag") ? written["rag"] : Doc(true)},
                   {"configs", count}});
}

Doc configure_querydb(const Runtime& rt, const std::optional<std::vector<std::string>>& profiles) {
  // A non-empty list from the caller wins. Otherwise every stored profile is used, in list_names
  // order.
  const std::vector<std::string> names =
      profiles && !profiles->empty() ? *profiles : rt.secrets.list_names();
  if (names.empty()) return util::error("no profiles to configure querydb with — create some with set_profile");

  Doc databases = Doc::object();
  std::set<std::string> variables;
  for (const auto& name : names) {
    // Each profile is read separately, and an unknown name aborts before any file is written.
    const auto profile = rt.secrets.get(name);
    if (!profile) return util::error("no such profile: '" + name + "'");
    databases[name] = database_entry(name, *profile);
    // A set keeps the variable names sorted and unique. Names that slug alike, such as "a-b" and
    // "a b", share QV_A_B_USER.
    variables.insert(env_key(name, "USER"));
    variables.insert(env_key(name, "PASS"));
  }
  const fs::path file = rt.layout.querydb_config();
  // The default database is the first name in the list as given, which is sorted only when it came
  // from list_names.
  write_json(file, Doc{{"databases", databases},
                       {"default", names.front()},
                       {"limits", Doc{{"max_rows", 100}, {"timeout_sec", 30}, {"max_query_chars", 50000}}}});

  std::vector<std::string> configured;
  // The answer lists the configured databases sorted, whatever order the caller gave.
  for (const auto& [key, value] : databases.items()) configured.push_back(key);
  std::sort(configured.begin(), configured.end());
  return util::ok({{"name", "querydb"},
                   {"config_file", path_text(file)},
                   {"databases", configured},
                   {"env_injected_at_start", std::vector<std::string>(variables.begin(), variables.end())}});
}

Doc configure_syntax(const Runtime& rt, bool execute, const util::Cancel* cancel) {
  std::vector<fs::path> staged;
  std::error_code ec;
  // An iteration error ends the scan quietly, so a missing directory means nothing is staged.
  for (fs::directory_iterator it(rt.layout.hbk_dir(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".hbk" && it->is_regular_file()) staged.push_back(it->path());
  if (staged.empty()) return util::error("no .hbk staged — run provision_syntax_docs first");
  // Sorting makes the choice of file fixed: only the smallest path is built.
  std::sort(staged.begin(), staged.end());

  const fs::path server_dir = rt.layout.server_dir("syntax");
  const fs::path python = proc::venv_python(server_dir);
  if (!fs::exists(python, ec))
    return util::error("server not installed: " + path_text(server_dir) + " — run install_mcp_server first");

  const Doc run = proc::run({path_text(python), "-m", "src.cli", "build", "--hbk", path_text(staged.front())},
                            server_dir, 3600, execute, std::nullopt, cancel);
  // A dry run counts as success.
  const bool good = !execute || run["success"] == true;
  rt.audit.record("configure_mcp_server", Doc{{"name", "syntax"}, {"execute", execute}}, good ? "ok" : "error");

  util::Fields fields{{"name", "syntax"}, {"hbk", path_text(staged.front())}};
  // The run's own fields follow "name" and "hbk" in the answer.
  for (const auto& [key, value] : run.items()) fields.emplace_back(key, value);
  return util::ok(std::move(fields));
}

}  // namespace

// Worked example: "my-db 2" gives MY, then "-" sets the gap, then D adds "_", giving "MY_DB", then
// " " and "2" give "MY_DB_2", so the result is "QV_MY_DB_2_USER". Leading separators are dropped
// because the slug is still empty, and a trailing one never adds "_". A name with no ASCII letters
// or digits gives "QV__<suffix>".
std::string env_key(const std::string& profile_name, const std::string& suffix) {
  std::string slug;
  bool gap = false;
  for (const char c : profile_name) {
    if (ascii_alnum(c)) {
      if (gap && !slug.empty()) slug += '_';
      gap = false;
      slug += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    } else {
      gap = true;
    }
  }
  return "QV_" + slug + "_" + suffix;
}

Doc configure_mcp_server(const Runtime& rt, const std::string& name,
                         const std::optional<std::vector<std::string>>& profiles, std::optional<bool> rag,
                         bool execute, const util::Cancel* cancel) {
  if (!mcp_registry::get(name))
    return util::error("configure_mcp_server supports known servers only: " + mcp_registry::known_names_text());
  if (name == "onec") return configure_onec(rt, rag);
  if (name == "querydb") return configure_querydb(rt, profiles);
  if (name == "syntax") return configure_syntax(rt, execute, cancel);
  // This branch covers names the registry knows but no routine above handles.
  return util::error("no configure routine for '" + name + "'");
}

Doc register_in_connector(const Runtime& rt, const std::string& name, const std::optional<std::string>& address,
                          std::optional<long long> port) {
  // A given address wins. A port of 0 counts as no port, and then the registry default is used
  // when there is one.
  std::string effective = address.value_or("");
  if (effective.empty()) {
    long long p = port.value_or(0);
    if (p == 0) {
      const auto spec = mcp_registry::get(name);
      if (spec) p = spec->default_port;
    }
    if (p == 0) return util::error("provide address= or port= (no registry default for this name)");
    // The address is always loopback over plain HTTP.
    effective = "http://127.0.0.1:" + std::to_string(p);
  }
  const fs::path file = rt.layout.connector_config();
  const Doc change = connector_config::upsert_server(file, name, effective);
  // The audit entry is written only after the upsert succeeds.
  rt.audit.record("register_in_connector", Doc{{"name", name}, {"address", effective}}, "ok");
  // The relay hint is a template with "<relay>" left for the user to fill in.
  return util::ok({{"connector_config", path_text(file)},
                   {"relay_hint", "https://<relay>/" + name + "/sse"},
                   {"action", change["action"]},
                   {"name", name},
                   {"address", effective}});
}

Doc unregister_from_connector(const Runtime& rt, const std::string& name) {
  const bool removed = connector_config::remove_server(rt.layout.connector_config(), name);
  // A name that was not registered is audited as "noop" and then answered with an error.
  rt.audit.record("unregister_from_connector", Doc{{"name", name}}, removed ? "ok" : "noop");
  if (!removed) return util::error("'" + name + "' was not registered");
  return util::ok({{"name", name}, {"action", "unregistered"}});
}

Doc configure_connector(const Runtime& rt, const std::optional<std::string>& relay_url,
                        const std::optional<std::string>& token) {
  const fs::path file = rt.layout.connector_config();
  connector_config::set_relay(file, relay_url, token);
  // The audit shows the relay URL in its displayable form and a given token only as "***".
  rt.audit.record("configure_connector",
                  Doc{{"relay_url", relay_url ? Doc(http::shown_url(*relay_url)) : Doc(nullptr)},
                      {"token", token ? Doc("***") : Doc(nullptr)}},
                  "ok");
  return util::ok({{"config", connector_config::redacted(file)}});
}

}  // namespace core::server_config
