#include "core/onec_env.h"

#include <array>
#include <cstdint>
#include <set>

#include "util/fs.h"
#include "util/text.h"

namespace core::onec_env {

namespace {

// Code points of bytes 0x80..0xFF in Windows-1251; 0 where the code page
// leaves the byte undefined.
constexpr std::array<std::uint16_t, 128> CP1251_HIGH = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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

std::optional<std::string> decode_cp1251(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
      continue;
    }
    const std::uint16_t cp = CP1251_HIGH[b - 0x80];
    if (cp == 0) return std::nullopt;
    append_utf8(out, cp);
  }
  return out;
}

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
