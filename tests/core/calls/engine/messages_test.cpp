/*
 * Exercises the channel that carries commands and events, first under contention and then with the
 * real message types. Several threads send while the test thread drains, so order is checked per
 * sender and not across senders. The second test sends and receives on one thread, where the order
 * is fixed and contents can be compared directly.
 */
#include "core/calls/engine/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane::calls::engine {
namespace {

// Four producers at once: nothing is lost, and each producer's messages keep their order.
TEST(Channel, KeepsEachSendersOrderAndLosesNothing) {
  Channel<std::pair<int, int>> channel;
  std::atomic<int> woken{0};
  channel.set_wake([&] { ++woken; });
  constexpr int per_sender = 5'000;
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < per_sender; ++i) channel.send({s, i});
    });
  }
  std::vector<int> next(4, 0);
  int received = 0;
  // Ends only once all 20,000 messages have arrived, so a lost one shows as a hang or as a gap in
  // the numbers.
  while (received < 4 * per_sender) {
    for (auto& [s, i] : channel.drain()) {
      // next[s] is the number due from that sender: after 0 and 1 it is 2, so a repeat, gap or
      // swap fails.
      ASSERT_EQ(i, next[s]) << "sender " << s;
      ++next[s];
      ++received;
    }
  }
  for (auto& t : senders) t.join();
  // One wake per message, even when a single drain took several.
  EXPECT_EQ(woken.load(), 4 * per_sender);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST(Channel, CommandsAndEventsTravelWhole) {
  Channel<EngineCommand> commands;
  PeerKey key{};
  key.fill(7);
  commands.send(AddPeer{key, true, 3});
  commands.send(RemoteDescription{key, R"({"type":"answer","sdp":"v=0"})"});
  commands.send(Mute{true});
  auto first = commands.try_receive();
  ASSERT_TRUE(first && std::holds_alternative<AddPeer>(*first));
  EXPECT_EQ(std::get<AddPeer>(*first).sender, 3u);
  auto second = commands.try_receive();
  ASSERT_TRUE(second && std::holds_alternative<RemoteDescription>(*second));
  EXPECT_EQ(std::get<RemoteDescription>(*second).description, R"({"type":"answer","sdp":"v=0"})");
  auto third = commands.try_receive();
  ASSERT_TRUE(third && std::holds_alternative<Mute>(*third));
  EXPECT_TRUE(std::get<Mute>(*third).muted);
  EXPECT_FALSE(commands.try_receive());

  Channel<EngineEvent> events;
  events.send({EventKind::local_candidate, key, R"({"candidate":""})"});
  events.send({EventKind::peer_connected, key, ""});
  const std::vector<EngineEvent> drained = events.drain();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].kind, EventKind::local_candidate);
  EXPECT_EQ(drained[1].kind, EventKind::peer_connected);
  EXPECT_TRUE(events.drain().empty());
}

}  // namespace
}  // namespace corvane::calls::engine
