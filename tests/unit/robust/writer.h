#pragma once
// A writer process for the crash and race tests: this test program started
// again with QUORVEL_ROBUST_WRITER set runs the writer instead of the tests
// (see writer.cpp) and reports each completed write on standard output.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace robust {

// The three files a writer rewrites, under one stack root.
struct Files {
  std::filesystem::path root;
  std::filesystem::path store() const { return root / "secrets" / "secrets.enc"; }
  std::filesystem::path connector() const { return root / "etc" / "connector.config.json"; }
  std::filesystem::path onec_configs() const { return root / "etc" / "onec.configs.yaml"; }
};

// The values one write of number `n` puts in place, so a reader can tell
// which write produced what it finds.
std::string password_of(long n);
std::string address_of(long n);
std::string export_of(long n);

// A started writer: its process and the read end of its report pipe.
struct Writer {
  pid_t pid = -1;
  int reports = -1;
};

// mode "loop": rewrite the same profile "p", registration "srv" and export
// "x" with numbers start, start+1, ... until killed, reporting "s <n>",
// "c <n>", "o <n>" after each completed write.
// mode "distinct": write `count` entries of its own, named "<id>-<k>", in
// each file, then exit 0.
Writer start_writer(const std::string& mode, const Files& files, long start, const std::string& id = "w",
                    long count = 0);

// Everything the writer reported, once its pipe is at end of file.
std::vector<std::string> read_reports(int fd);

}  // namespace robust
