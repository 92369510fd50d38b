// A log sink for tests that keeps every line written, in order.
#pragma once

#include <string>
#include <string_view>

#include "base/mutex.h"
#include "logging/logger.h"

namespace kestrilo::test {

class CapturingSink : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    MutexLock lock(mu_);
    text_ += line;
  }
  std::string Text() const {
    MutexLock lock(mu_);
    return text_;
  }

 private:
  mutable Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

}  // namespace kestrilo::test
