/*
 * Holds the fixed catalogue of install profiles. Lookups scan it in order and return copies, and
 * describe turns one profile into a document listing its install order.
 */
#include "core/profiles.h"

namespace core::profiles {

// The connector is dropped wherever servers lists it and appended once at the end: {connector,
// onec} gives {onec, connector}.
std::vector<std::string> Profile::components() const {
  std::vector<std::string> out;
  for (const auto& s : servers)
    if (s != CONNECTOR) out.push_back(s);
  out.emplace_back(CONNECTOR);
  return out;
}

// Built on the first call as a function-local static and kept for the life of the program, so
// references to it stay valid.
const std::vector<Profile>& PROFILES() {
  static const std::vector<Profile> table = {
      {"full", "Everything: metadata (onec+RAG), live-db (querydb), syntax help.", {"onec", "querydb", "syntax"}, true,
       "Heaviest: pulls torch + embedding models. Needs the most disk/RAM."},
      {"metadata", "Read-only knowledge: config metadata (onec+RAG) + syntax help. No live DB / COM.",
       {"onec", "syntax"}, true, "No querydb, so no pywin32/COM and no infobase credentials needed."},
      {"lite", "Metadata (onec, RAG off) + live-db (querydb). No runtime model download.", {"onec", "querydb"}, false,
       "onec runs with rag=false — no ~1.5 GB model fetch at runtime; best for closed networks."},
      {"live-db", "Live-database queries only (querydb).", {"querydb"}, true,
       "Smallest MCP footprint; Windows + matching-bitness Python for COM."},
  };
  return table;
}

std::optional<Profile> get(const std::string& name) {
  for (const auto& p : PROFILES())
    if (p.name == name) return p;
  return std::nullopt;
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& p : PROFILES()) out.push_back(p.name);
  return out;
}

util::Doc describe(const Profile& p) {
  util::Doc d = util::Doc::object();
  d.get_ref<util::Doc::object_t&>().reserve(5);  // growing would copy the texts already in
  d["name"] = p.name;
  d["description"] = p.description;
  d["components"] = p.components();
  d["rag"] = p.rag;
  d["note"] = p.note;
  return d;
}

}  // namespace core::profiles
