#pragma once
// Unpacking tar and zip archives that may come from anywhere. libarchive does
// the reading and writing; the checks that keep every member inside the
// destination are ours, because its secure-extraction flags leave devices,
// FIFOs and links that point elsewhere through.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace core::archive {

struct ArchiveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Kind { Tar, Zip };

// Decided by the file name alone, compared in lower case: .tar.gz, .tgz,
// .tar, .tar.bz2 and .tar.xz are tar (the compression is read from the
// content), .zip is zip, anything else is absent.
std::optional<Kind> kind_of(const std::filesystem::path& file_name);

// Bounds that stop an archive bomb before it fills the disk.
struct Limits {
  std::uint64_t max_entries = 200'000;
  std::uint64_t max_bytes = 16ull << 30;  // file data written, all members together
};

// Extracts `archive` into the existing directory `dest`, merging with what is
// there. Members are plain data only: leading slashes are dropped; a member
// with a `..` component, a link whose target is absolute or resolves outside
// `dest`, a hard link to anything but a regular file already extracted, and
// any device, FIFO or socket are refused, and the first refusal stops the
// extraction (members written before it stay). Set-user-ID, set-group-ID and
// sticky bits and group and other write bits are cleared, regular files keep
// owner read and write, recorded owners are not applied. Throws ArchiveError
// with the reason ("unsupported archive type: <file name>" for a name of no
// known kind).
void extract(const std::filesystem::path& archive, const std::filesystem::path& dest, const Limits& limits = {});

}  // namespace core::archive
