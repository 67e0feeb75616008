// A release index (manifest.json) of any bytes, found in a directory the way
// an installation finds it, then every artifact, profile and wheelhouse it
// names looked up and resolved against a local and a remote base. Anything
// wrong with the file is a ManifestError with our own message; no other
// exception may escape.
#include "core/manifest.h"
#include "fuzz_support.h"

namespace mf = core::manifest;

namespace {

// The keys of one section, plus one that is certainly not there.
std::vector<std::string> keys_of(const mf::Json& doc, const char* section) {
  std::vector<std::string> keys = {"no-such-key"};
  if (doc.is_object() && doc.contains(section) && doc[section].is_object())
    for (const auto& item : doc[section].items()) keys.push_back(item.key());
  return keys;
}

void look_up(const mf::Manifest& m) {
  for (const auto& k : keys_of(m.doc, "quorvel")) {
    try {
      fuzz::check(m.quorvel(k).contains("resolved"), "a quorvel artifact without its resolved location");
    } catch (const mf::ManifestError&) {
    }
  }
  for (const auto& k : keys_of(m.doc, "python")) {
    try {
      (void)m.python(k);
    } catch (const mf::ManifestError&) {
    }
  }
  for (const auto& k : keys_of(m.doc, "models")) {
    try {
      (void)m.model(k);
    } catch (const mf::ManifestError&) {
    }
  }
  for (const auto& k : keys_of(m.doc, "profiles")) {
    try {
      (void)m.profile(k);
      for (const auto& name : m.profile_models(k)) (void)name;
    } catch (const mf::ManifestError&) {
    }
  }
  for (const auto& k : keys_of(m.doc, "wheelhouse")) {
    try {
      (void)m.wheelhouse_url(k);
    } catch (const mf::ManifestError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto dir = [] {
    const auto d = fuzz::scratch() / "release";
    std::filesystem::create_directories(d);
    return d;
  }();
  fuzz::write_file(dir / "manifest.json", fuzz::as_text(data, size));

  mf::Manifest local;
  try {
    local = mf::load(dir.string());
  } catch (const mf::ManifestError&) {
    return 0;
  }
  fuzz::check(local.doc.is_object(), "a manifest loaded without a top-level object");
  look_up(local);
  // The same index as if it had been fetched from a release host.
  look_up(mf::Manifest{"https://releases.invalid/v1/bin/", local.doc});
  return 0;
}
