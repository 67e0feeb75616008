#pragma once
// The host's infobase lists (ibases.v8i, kept by the 1C launcher per user and
// for all users) read into infobase entries, and the discovery findings shaped
// for output.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform.h"

namespace core::onec_env {

namespace fs = std::filesystem;
using Doc = nlohmann::ordered_json;

// Windows-1251 bytes as UTF-8; absent when a byte has no character in that
// code page (0x98).
std::optional<std::string> decode_cp1251(std::string_view bytes);

// A list file's bytes as UTF-8 text: UTF-8 (a leading byte-order mark
// dropped), else Windows-1251 (lists written by older launchers), else UTF-8
// with every bad sequence replaced by U+FFFD. Never fails.
std::string decode_list(std::string_view bytes);

// One `[name]` section with its `key=value` fields (a repeated key keeps its
// last value).
struct Section {
  std::string name;
  std::map<std::string, std::string> fields;
};

// Sections in file order. Lines break at LF, CR LF or CR; lines before the
// first header and lines without "=" are ignored. Every header yields a
// section, even an empty one or one with an empty name.
std::vector<Section> parse_sections(std::string_view text);

// The `key="value"` pairs of a connection string, keys lower-cased, a
// repeated key keeping its later value. Text between pairs is ignored.
std::map<std::string, std::string> connection_pairs(std::string_view connect);

// name, kind ("file", "server" or "unknown"), target, srvr, ref, file.
Doc infobase_entry(const Section& section);

// The entries of one list file, each with `source` = the file's path. Throws
// std::system_error when the file cannot be read.
std::vector<Doc> read_list(const fs::path& path);

// The entries of the given lists, the first entry of each name kept (within
// a file and across files), in the order names were first met.
std::vector<Doc> merge_lists(const std::vector<fs::path>& files);

// merge_lists over the host's infobase lists.
std::vector<Doc> list_infobases();

// Each build of find_platforms as its as_dict mapping, newest first.
std::vector<Doc> list_platforms();

// A help file entry for every help file of all builds, newest build first
// (of the given builds, so that one answer reports one scan).
std::vector<Doc> list_hbk();
std::vector<Doc> list_hbk(const std::vector<platform::PlatformInstall>& installs);

}  // namespace core::onec_env
