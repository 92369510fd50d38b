#include "base/context.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrilo {
namespace {

constexpr auto kLong = std::chrono::seconds(20);

TEST(Context, ErrorIsFixedWhenItEnds) {
  // A context whose deadline has passed keeps "context deadline exceeded"
  // whatever cancels it later: its own cancel or its parent's.
  struct Case {
    const char* name;
    bool cancelParent;
  } cases[] = {{"own cancel", false}, {"parent cancel", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [ctx, cancel] = WithDeadline(parent, SteadyClock::now() - std::chrono::seconds(1));
    ASSERT_TRUE(ctx.Done().WaitFor(kLong));
    ASSERT_EQ(ctx.Err().text(), "context deadline exceeded");
    if (c.cancelParent) {
      cancelParent();
    } else {
      cancel();
    }
    EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  }
}

}  // namespace
}  // namespace kestrilo
