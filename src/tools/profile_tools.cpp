// Credential profiles: the only way an agent puts credentials in, and every
// way out is redacted.
#include <algorithm>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "core/secrets.h"
#include "tools/_common.h"
#include "tools/catalogue.h"

namespace tools {

namespace {

// One settable profile field. name is both the tool parameter name and the key written into the
// record. meaning is the parameter's description and its line in the set_profile description.
struct FieldParam {
  const char* name;
  const char* meaning;
};

// The settable fields in the order of core::KNOWN_FIELDS, with what each means.
constexpr FieldParam FIELD_PARAMS[] = {
    {"kind", "\"file\" or \"server\""},
    {"file", "path to a file infobase (kind \"file\")"},
    {"srvr", "cluster server, \"host\" or \"host:port\" (kind \"server\")"},
    {"ref", "infobase name on the cluster (kind \"server\")"},
    {"ib_user", "1C infobase user"},
    {"ib_password", "that user's password"},
    {"cluster_user", "1C cluster administrator (for rac)"},
    {"cluster_password", "that administrator's password"},
    {"dbms", "\"postgresql\" or \"mssql\", for native database backups"},
    {"db_host", "database server, for backups"},
    {"db_name", "database name, for backups"},
    {"db_user", "database user, for backups"},
    {"db_password", "database user's password, for backups"},
    {"note", "free-text description"},
};
// Only the counts are compared. Adding a field to one list without the other stops the build, but
// a misspelled or reordered name does not.
static_assert(std::size(FIELD_PARAMS) == core::KNOWN_FIELDS.size());

// Wraps a name in single quotes for error messages, so an empty or space-padded name stays
// visible.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

mcp::ToolResult list_profiles(const mcp::Args&, mcp::CallContext&) {
  // One read of the store gives one consistent snapshot.
  const Doc profiles = core::get_runtime().secrets.describe_all();
  return answer(ok({{"count", profiles.size()}, {"profiles", profiles}}));
}

mcp::ToolResult describe_profile(const mcp::Args& args, mcp::CallContext&) {
  const std::string name = args.str("name");
  const auto record = core::get_runtime().secrets.get(name);
  if (!record) return answer(error("no such profile: " + quoted(name)));
  // The record passes through core::redact before it is returned.
  return answer(ok({{"name", name}, {"profile", core::redact(*record)}}));
}

mcp::ToolResult set_profile(const mcp::Args& args, mcp::CallContext&) {
  const auto& rt = core::get_runtime();
  const std::string name = args.str("name");
  const std::string kind = args.str("kind");
  // An empty kind or dbms passes and means not set in this call. Any other value must match
  // exactly, so "File" or "PostgreSQL" is refused.
  if (!kind.empty() && kind != "file" && kind != "server") return answer(error("kind must be 'file' or 'server'"));
  const std::string dbms = args.str("dbms");
  if (!dbms.empty() && dbms != "postgresql" && dbms != "mssql")
    return answer(error("dbms must be 'postgresql' or 'mssql'"));

  core::Record fields = core::Record::object();
  std::vector<std::string> passed;
  // Every known field goes to the store: a passed value as a string and an absent one as null.
  // Only non-empty values are named in passed, so "" is sent but not listed. The names are sorted,
  // so the audit entry lists field names in a stable order and carries no values.
  for (const auto& f : FIELD_PARAMS) {
    const auto value = args.opt_str(f.name);
    fields[f.name] = value ? core::Record(*value) : core::Record(nullptr);
    if (value && !value->empty()) passed.emplace_back(f.name);
  }
  std::sort(passed.begin(), passed.end());

  // Not caught: a store that cannot be read fails the call.
  bool existed = rt.secrets.exists(name);
  core::Record view;
  try {
    // The store reports whether the name existed at the moment it wrote,
    // which stays right when another call created it in between.
    view = rt.secrets.set(name, fields, args.flag("replace"), &existed);
  } catch (const std::exception& e) {
    rt.audit.record("set_profile", {{"name", name}}, "error", e.what());
    return answer(error(e.what()));
  }
  // For example, setting a new name gives "created", and a second call with the same name gives
  // "updated".
  const std::string action = existed ? "updated" : "created";
  rt.audit.record("set_profile", {{"name", name}, {"fields", passed}}, "ok", action);
  return answer(ok({{"name", name}, {"action", action}, {"profile", view}}));
}

mcp::ToolResult delete_profile(const mcp::Args& args, mcp::CallContext&) {
  const auto& rt = core::get_runtime();
  const std::string name = args.str("name");
  // A missing name is audited as "noop" and answered with an error, so deleting twice gives
  // "deleted" and then an error.
  const bool removed = rt.secrets.remove(name);
  rt.audit.record("delete_profile", {{"name", name}}, removed ? "ok" : "noop");
  if (!removed) return answer(error("no such profile: " + quoted(name)));
  return answer(ok({{"name", name}, {"action", "deleted"}}));
}

// Built from FIELD_PARAMS, so each field's line matches the parameter registered for it, in the
// same order.
std::string set_profile_description() {
  std::string d =
      "Create or update a credential profile. Secrets are stored encrypted. Only the fields passed are written; "
      "omitted fields keep their previous values unless replace is true, which overwrites the whole profile. "
      "The returned view is redacted and never echoes a secret. Parameters:\n"
      "- name: credential profile name, referenced as `profile` by other tools\n";
  for (const auto& f : FIELD_PARAMS) d += std::string("- ") + f.name + ": " + f.meaning + "\n";
  d += "- replace: overwrite the entire profile instead of merging";
  return d;
}

}  // namespace

// Registers four tools. set_profile takes name, then each FIELD_PARAMS entry as an optional string
// in table order, then replace.
void add_profile_tools(std::vector<mcp::Tool>& out) {
  out.push_back({"list_profiles",
                 "List the stored credential profiles, redacted: each with its non-secret fields, passwords and keys "
                 "shown as \"***set***\". These names are what the other tools take as `profile`.",
                 {},
                 {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
                 list_profiles});
  out.push_back({"describe_profile",
                 "Show one credential profile's fields with secret values redacted.",
                 {mcp::required("name", ParamType::String, "credential profile name")},
                 {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
                 describe_profile});

  std::vector<mcp::Param> params{
      mcp::required("name", ParamType::String, "credential profile name, referenced as `profile` by other tools")};
  for (const auto& f : FIELD_PARAMS) params.push_back(mcp::optional(f.name, ParamType::String, nullptr, f.meaning));
  params.push_back(
      mcp::optional("replace", ParamType::Boolean, false, "overwrite the entire profile instead of merging"));
  out.push_back({"set_profile", set_profile_description(), std::move(params),
                 {.read_only = false, .destructive = false, .idempotent = true, .open_world = false}, set_profile});

  out.push_back({"delete_profile",
                 "Delete a credential profile.",
                 {mcp::required("name", ParamType::String, "credential profile name")},
                 {.read_only = false, .destructive = true, .idempotent = true, .open_world = false},
                 delete_profile});
}

}  // namespace tools
