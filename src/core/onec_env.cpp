#include "core/onec_env.h"

#include <array>
#include <cstdint>
#include <set>

#include "util/fs.h"
#include "util/text.h"

namespace core::onec_env {

namespace {

// Decodes the code point starting at s[i] and its length. Callers pass
// decoded list text, which is well-formed; a broken or cut-off sequence is
// still read safely, as U+FFFD of one byte.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  std::uint32_t cp = b0 & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, len};
}

// White space as Unicode defines it, so that a no-break space left around a
// name by an editor is trimmed like an ordinary blank.
bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Letters, digits and "_". Outside ASCII every code point counts except white
// space and the punctuation and symbol blocks; connection-string keys the
// launcher writes are ASCII, and this keeps a key such as "Бfile" from being
// read as "file".
bool is_word(std::uint32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
  if (is_space(cp)) return false;
  if (cp >= 0xA1 && cp <= 0xBF)
    return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA || (cp >= 0xBC && cp <= 0xBE);
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2010 && cp <= 0x2BFF) return false;
  if (cp >= 0x3001 && cp <= 0x303F) return false;
  return true;
}

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [cp, len] = code_point_at(s, begin);
    if (!is_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_space(code_point_at(s, start).first)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string value_or_empty(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::optional<std::string> decode_cp1251(std::string_view bytes) { return util::cp1251_to_utf8(bytes); }

std::string decode_list(std::string_view bytes) {
  std::string_view body = bytes;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (util::is_valid_utf8(body)) return std::string(body);
  if (auto text = decode_cp1251(bytes)) return *text;
  return util::to_valid_utf8(bytes);
}

std::vector<Section> parse_sections(std::string_view text) {
  std::vector<Section> sections;
  bool open = false;
  for (auto raw : split_lines(text)) {
    const std::string line = trim(raw);
    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back(Section{trim(std::string_view(line).substr(1, line.size() - 2)), {}});
      open = true;
      continue;
    }
    const auto eq = line.find('=');
    if (!open || eq == std::string::npos) continue;
    sections.back().fields[trim(std::string_view(line).substr(0, eq))] = trim(std::string_view(line).substr(eq + 1));
  }
  return sections;
}

std::map<std::string, std::string> connection_pairs(std::string_view s) {
  // key, optional blanks, "=", optional blanks, a double-quoted value holding
  // no double quote. Scanning starts only at the beginning of a word: a match
  // that fails there fails at every later start inside the same word.
  std::map<std::string, std::string> pairs;
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = code_point_at(s, i);
    if (!is_word(cp)) {
      i += len;
      continue;
    }
    std::size_t j = i + len;
    while (j < s.size()) {
      auto [c, l] = code_point_at(s, j);
      if (!is_word(c)) break;
      j += l;
    }
    const std::size_t key_end = j;
    auto skip_space = [&](std::size_t k) {
      while (k < s.size()) {
        auto [c, l] = code_point_at(s, k);
        if (!is_space(c)) break;
        k += l;
      }
      return k;
    };
    std::size_t k = skip_space(key_end);
    if (k < s.size() && s[k] == '=') {
      k = skip_space(k + 1);
      if (k < s.size() && s[k] == '"') {
        const auto close = s.find('"', k + 1);
        if (close != std::string_view::npos) {
          pairs[util::ascii_lower(s.substr(i, key_end - i))] = std::string(s.substr(k + 1, close - k - 1));
          i = close + 1;
          continue;
        }
      }
    }
    i = key_end;
  }
  return pairs;
}

Doc infobase_entry(const Section& section) {
  // The launcher writes the field as "Connect"; another spelling is some
  // other field, not the connection.
  const std::string connect = value_or_empty(section.fields, "Connect");
  const auto pairs = connection_pairs(connect);
  const std::string srvr = value_or_empty(pairs, "srvr");
  const std::string ref = value_or_empty(pairs, "ref");
  const std::string file = value_or_empty(pairs, "file");
  std::string kind, target;
  if (pairs.count("file")) {
    kind = "file";
    target = file;
  } else if (pairs.count("srvr")) {
    kind = "server";
    target = srvr + "/" + ref;
  } else {
    kind = "unknown";
    target = connect;
  }
  Doc d = Doc::object();
  d["name"] = section.name;
  d["kind"] = kind;
  d["target"] = target;
  d["srvr"] = srvr;
  d["ref"] = ref;
  d["file"] = file;
  return d;
}

std::vector<Doc> read_list(const fs::path& path) {
  const std::string text = decode_list(util::fs::read_file(path));
  const std::string source = platform::path_text(path);
  std::vector<Doc> out;
  for (const auto& section : parse_sections(text)) {
    Doc entry = infobase_entry(section);
    entry["source"] = source;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Doc> merge_lists(const std::vector<fs::path>& files) {
  std::vector<Doc> out;
  std::set<std::string> seen;
  for (const auto& file : files) {
    // A list removed since it was found is no list, not an error.
    if (!fs::exists(file)) continue;
    for (auto& entry : read_list(file))
      if (seen.insert(entry["name"].get<std::string>()).second) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Doc> list_infobases() { return merge_lists(platform::ibases_files()); }

std::vector<Doc> list_platforms() {
  std::vector<Doc> out;
  for (const auto& p : platform::find_platforms()) out.push_back(platform::as_dict(p));
  return out;
}

std::vector<Doc> list_hbk() { return list_hbk(platform::find_platforms()); }

std::vector<Doc> list_hbk(const std::vector<platform::PlatformInstall>& installs) {
  std::vector<Doc> out;
  for (const auto& p : installs)
    for (const auto& path : platform::find_hbk(p.bin_dir)) out.push_back(platform::hbk_entry(path));
  return out;
}

}  // namespace core::onec_env
