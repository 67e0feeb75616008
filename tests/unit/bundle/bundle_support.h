#pragma once
// Shared by the bundle tests: a release host on loopback that serves fixed
// files and remembers every request, and small file helpers.
#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace bundle_test {

namespace fs = std::filesystem;

struct Seen {
  std::string path;
  std::string user_agent;
};

// Serves path -> content on 127.0.0.1 at a port of its own. A directory path
// (ending in "/") is answered with its "index.html" entry when there is one.
class ReleaseHost {
 public:
  ReleaseHost() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.path, req.get_header_value("User-Agent")});
      auto it = files_.find(req.path);
      if (it == files_.end() && !req.path.empty() && req.path.back() == '/') it = files_.find(req.path + "index.html");
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, it->first.ends_with(".html") ? "text/html" : "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server already listening: wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseHost() {
    server_.stop();
    thread_.join();
  }
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  void put(const std::string& path, const std::string& content) {
    std::lock_guard lock(mutex_);
    files_[path] = content;
  }
  // Every regular file below dir, served under prefix (which ends in "/"),
  // with an index page linking them, the way a find-links location reads.
  void put_dir(const std::string& prefix, const fs::path& dir) {
    std::string index = "<html><body>\n";
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      put(prefix + name, testing_support::read_text(e.path()));
      index += "<a href=\"" + name + "\">" + name + "</a>\n";
    }
    put(prefix + "index.html", index + "</body></html>\n");
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<Seen> seen_;
};

// Names of the entries of dir, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace bundle_test
