#pragma once
// A cancellation flag shared between whoever asked for work and the code
// doing it (a tool call and the child process it waits on).
#include <atomic>
#include <memory>

namespace util {

class Cancel {
 public:
  Cancel() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool cancelled() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace util
