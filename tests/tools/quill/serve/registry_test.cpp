// The registry of quill serve's clients: who holds an axis, the epochs a motion's ticket
// names, and when a holder vouches, on times the test gives.
#include "registry.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quilltool::serve {
namespace {

// Far enough above zero that a case can place the loop's turn 200 ms earlier.
constexpr std::int64_t kT0 = 10000;

// Two clients of the same kind on a fresh registry for each test. The registry must stay declared
// before them, because their initializers call Join on it, and the order of the joins decides
// which is "page 1".
class RegistryTest : public ::testing::Test {
 protected:
  Registry registry{2, false};
  Registry::Joined first = registry.Join("page");
  Registry::Joined second = registry.Join("page");
};

TEST_F(RegistryTest, ClientsGetSecretsOfTheirOwnAndNamesOthersSee) {
  EXPECT_NE(first.secret, second.secret);
  for (const Registry::Joined &client : {first, second}) {
    EXPECT_EQ(client.secret.size(), 32U);
    EXPECT_EQ(client.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(first.name, "page 1");
  EXPECT_EQ(second.name, "page 2");
  EXPECT_EQ(registry.NameOf(second.secret), "page 2");
  EXPECT_EQ(registry.NameOf(second.name), ""); // a name is not a secret
}

TEST_F(RegistryTest, ATakeStartsAnEpochThatEndsWithTheNextHolderOrTheHoldersLeaving) {
  EXPECT_FALSE(registry.TicketFor(0, first.secret));
  ASSERT_TRUE(registry.Take(0, first.secret));
  const std::optional<Ticket> ticket = registry.TicketFor(0, first.secret);
  ASSERT_TRUE(ticket);
  EXPECT_FALSE(registry.TicketFor(0, second.secret));
  EXPECT_FALSE(registry.TicketFor(1, first.secret)) << "each axis has its own holder";
  // Taking an axis one already holds succeeds without ending the epoch, so a ticket handed out
  // before it stays good.
  EXPECT_TRUE(registry.Take(0, first.secret)); // taken again: the same epoch
  EXPECT_TRUE(registry.StillHeld(0, *ticket));

  ASSERT_TRUE(registry.Take(0, second.secret));
  EXPECT_FALSE(registry.StillHeld(0, *ticket));
  EXPECT_FALSE(registry.Holds(0, first.secret));
  EXPECT_EQ(registry.HolderName(0), "page 2");
  const Ticket secondTicket = *registry.TicketFor(0, second.secret);
  // A ticket is bound to the epoch and not to the client: the first client holds the axis again,
  // yet its ticket from the earlier epoch stays dead.
  ASSERT_TRUE(registry.Take(0, first.secret)); // back to the first: still a new epoch
  EXPECT_FALSE(registry.StillHeld(0, *ticket));
  EXPECT_FALSE(registry.StillHeld(0, secondTicket));

  const Ticket last = *registry.TicketFor(0, first.secret);
  registry.Leave(second.secret); // a watcher leaving changes nothing
  EXPECT_TRUE(registry.StillHeld(0, last));
  registry.Leave(first.secret);
  EXPECT_FALSE(registry.StillHeld(0, last));
  EXPECT_EQ(registry.HolderName(0), "");
  EXPECT_FALSE(registry.Take(0, first.secret)) << "a client that left cannot take an axis";
}

TEST_F(RegistryTest, AHolderVouchesWhileItsKeepAndTheServersLoopAreUnder300MsOld) {
  ASSERT_TRUE(registry.Take(0, first.secret));
  const Ticket ticket = *registry.TicketFor(0, first.secret);
  // The loop's time is fresh here, so the missing keep alone makes the answer false.
  registry.ServingTick(kT0);
  EXPECT_FALSE(registry.Vouches(0, ticket, kT0)) << "no keep yet";
  registry.Keep(first.secret, kT0);
  // Were this keep counted, the third case below would vouch, since at 300 ms it would be only 50
  // ms old.
  registry.Keep(second.secret, kT0 + 250); // a watcher's keep vouches for nothing
  struct Case {
    std::int64_t servingMs;
    std::int64_t nowMs;
    bool vouches;
  };
  // The limit itself is already too old. In the third case the holder's keep is exactly 300 ms
  // old. In the last two the loop's turn is 299 and then 300 ms old, while the keep is at most 100
  // ms old, so either age alone can end the vouching.
  for (const Case &c : std::vector<Case>{{kT0, kT0, true},
                                         {kT0 + 200, kT0 + kKeepFreshMs - 1, true},
                                         {kT0 + 200, kT0 + kKeepFreshMs, false},
                                         {kT0, kT0 + 200, true},
                                         {kT0 - 200, kT0 + 99, true},
                                         {kT0 - 200, kT0 + 100, false}}) {
    // The times go back as well as forward between cases, and the latest one given counts, even if
    // an earlier case gave a later time.
    registry.ServingTick(c.servingMs);
    EXPECT_EQ(registry.Vouches(0, ticket, c.nowMs), c.vouches)
        << "loop turned at " << c.servingMs - kT0 << ", now " << c.nowMs - kT0;
  }
  // Puts the loop's time level with the keep again, so that only the change of holder can make the
  // check below fail.
  registry.ServingTick(kT0);
  ASSERT_TRUE(registry.Take(0, second.secret));
  EXPECT_FALSE(registry.Vouches(0, ticket, kT0)) << "the epoch ended";
}

TEST_F(RegistryTest, EachChangeOfHolderIsToldOnceWithTheNewHoldersName) {
  std::vector<std::pair<int, std::string>> told;
  registry.OnControlChange([&](int axis, const std::string &name) { told.emplace_back(axis, name); });
  registry.Take(1, first.secret);
  registry.Take(1, first.secret);
  registry.Take(0, second.secret);
  // It has the length and digits of a real secret, so it is refused for being unknown, not for its
  // form.
  registry.Take(0, "f" + std::string(31, '0')); // nobody's secret
  // The second client holds only axis 0, so its leaving is told once, with an empty name, and axis
  // 1 is not mentioned.
  registry.Leave(second.secret);
  const std::vector<std::pair<int, std::string>> expected{{1, "page 1"}, {0, "page 2"}, {0, ""}};
  EXPECT_EQ(told, expected);
}

} // namespace
} // namespace quilltool::serve
