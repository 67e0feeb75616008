/*
 * Gives each libarchive function the extraction code calls an entry in a table of function
 * pointers and, when QUORVEL_LAZY_LIBS is set, redefines each name as a macro that reads its
 * pointer through archive(). Code that includes this header keeps writing plain libarchive calls.
 * With QUORVEL_LAZY_LIBS off, nothing beyond the two libarchive headers is declared and calls go
 * to the linked library.
 */
#pragma once
// libarchive for extraction: loaded on first use (see util/lazy_lib.h).
// Include this instead of <archive.h> and <archive_entry.h>.
#include <archive.h>
#include <archive_entry.h>

#include "util/lazy_lib.h"

#if QUORVEL_LAZY_LIBS
// One list drives the struct members. A function added here also needs a matching #define below;
// without it, calls keep the real symbol name and bypass the table.
#define QUORVEL_ARCHIVE_FUNCTIONS(X)                                                                           \
  X(archive_entry_copy_hardlink) X(archive_entry_copy_pathname) X(archive_entry_filetype)                     \
  X(archive_entry_hardlink) X(archive_entry_pathname) X(archive_entry_perm) X(archive_entry_set_perm)        \
  X(archive_entry_size) X(archive_entry_size_is_set) X(archive_entry_symlink) X(archive_error_string)         \
  X(archive_read_data_block) X(archive_read_free) X(archive_read_new) X(archive_read_next_header)             \
  X(archive_read_open_filename) X(archive_read_support_filter_bzip2) X(archive_read_support_filter_gzip)      \
  X(archive_read_support_filter_xz) X(archive_read_support_format_gnutar) X(archive_read_support_format_tar)  \
  X(archive_read_support_format_zip) X(archive_write_close) X(archive_write_data_block)                       \
  X(archive_write_disk_new) X(archive_write_disk_set_options) X(archive_write_finish_entry)                   \
  X(archive_write_free) X(archive_write_header)

namespace core::lazy {
// One pointer per listed function, each member named exactly like the function it holds.
struct ArchiveApi {
// decltype(&::f) gives each member the pointer type of libarchive's own declaration, so the
// signatures cannot drift from the header. The struct must stay above the macros below: once they
// are defined, ::f would expand to the table access and no longer name the function.
#define QUORVEL_MEMBER(f) decltype(&::f) f;
  QUORVEL_ARCHIVE_FUNCTIONS(QUORVEL_MEMBER)
#undef QUORVEL_MEMBER
};
// Throws std::runtime_error when libarchive cannot be loaded.
const ArchiveApi& archive();
}  // namespace core::lazy

#ifndef QUORVEL_LAZY_DEFINITIONS
// Each macro expands to a parenthesized member read, so archive_read_new() becomes a call through
// the pointer that archive() returns. archive() runs on every use, and a load failure surfaces as
// std::runtime_error at the first call site. Defining QUORVEL_LAZY_DEFINITIONS before the include
// leaves the real names untouched.
#define archive_entry_copy_hardlink (::core::lazy::archive().archive_entry_copy_hardlink)
#define archive_entry_copy_pathname (::core::lazy::archive().archive_entry_copy_pathname)
#define archive_entry_filetype (::core::lazy::archive().archive_entry_filetype)
#define archive_entry_hardlink (::core::lazy::archive().archive_entry_hardlink)
#define archive_entry_pathname (::core::lazy::archive().archive_entry_pathname)
#define archive_entry_perm (::core::lazy::archive().archive_entry_perm)
#define archive_entry_set_perm (::core::lazy::archive().archive_entry_set_perm)
#define archive_entry_size (::core::lazy::archive().archive_entry_size)
#define archive_entry_size_is_set (::core::lazy::archive().archive_entry_size_is_set)
#define archive_entry_symlink (::core::lazy::archive().archive_entry_symlink)
#define archive_error_string (::core::lazy::archive().archive_error_string)
#define archive_read_data_block (::core::lazy::archive().archive_read_data_block)
#define archive_read_free (::core::lazy::archive().archive_read_free)
#define archive_read_new (::core::lazy::archive().archive_read_new)
#define archive_read_next_header (::core::lazy::archive().archive_read_next_header)
#define archive_read_open_filename (::core::lazy::archive().archive_read_open_filename)
#define archive_read_support_filter_bzip2 (::core::lazy::archive().archive_read_support_filter_bzip2)
#define archive_read_support_filter_gzip (::core::lazy::archive().archive_read_support_filter_gzip)
#define archive_read_support_filter_xz (::core::lazy::archive().archive_read_support_filter_xz)
#define archive_read_support_format_gnutar (::core::lazy::archive().archive_read_support_format_gnutar)
#define archive_read_support_format_tar (::core::lazy::archive().archive_read_support_format_tar)
#define archive_read_support_format_zip (::core::lazy::archive().archive_read_support_format_zip)
#define archive_write_close (::core::lazy::archive().archive_write_close)
#define archive_write_data_block (::core::lazy::archive().archive_write_data_block)
#define archive_write_disk_new (::core::lazy::archive().archive_write_disk_new)
#define archive_write_disk_set_options (::core::lazy::archive().archive_write_disk_set_options)
#define archive_write_finish_entry (::core::lazy::archive().archive_write_finish_entry)
#define archive_write_free (::core::lazy::archive().archive_write_free)
#define archive_write_header (::core::lazy::archive().archive_write_header)
#endif
#endif
