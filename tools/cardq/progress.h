// A progress line for work that takes more than a second: "cardq: reindex card: 35000 of
// 70000 records, 12400 a second", rewritten in place on standard error, and only when that is a
// terminal (a log or a pipe gets nothing). Ended with a line end when the work ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/kit.h"

namespace cardq {

class Progress {
  public:
    explicit Progress(std::string label);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(std::string_view what, std::uint64_t done, std::uint64_t total);
    // Hands the context's long operations to this line while it lives.
    void follow(store::Code4& code);

  private:
    std::string label_;
    bool terminal_;
    std::int64_t start_;
    std::int64_t lastShown_ = 0;
    bool shown_ = false;
    store::Code4* followed_ = nullptr;
};

}  // namespace cardq
