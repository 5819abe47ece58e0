// Receiving keys of past epochs: an application message that a commit overtook is still read
// while its epoch is kept (by count and by the caller's clock), named by the members of its
// own epoch, read once only, kept across a reload of the store, and deleted after; handshake
// messages of past epochs are never read.
#include <gtest/gtest.h>

#include <string>

#include "group_fixture.h"
#include "group_state.h"

namespace mls {
namespace {

using namespace mls::testing;

constexpr std::uint64_t t0 = 1'000'000;

PastEpochs kept_at(std::uint64_t now) { return {3, 600, now}; }

ProcessOptions reading_at(std::uint64_t now) {
  ProcessOptions options;
  options.check_credential = key_bound;
  options.past_epochs = kept_at(now);
  return options;
}

// A and B in a group at epoch 1; B has sent `text` in epoch 1, which A hasn't read yet.
struct LateMessage {
  World w{7};
  MLSMessage late;
  Bytes text = bytes("sent as the commit landed");

  LateMessage() {
    w.add_device();
    w.add_device();
    w.create(0);
    w.commit(0, {}, {1});
    late = w.group(1).encrypt(text, w.device(1).signature_key, w.random());
  }
  // `n` empty commits by A, each merged by every member at time `now`.
  void commits(int n, std::uint64_t now = t0) {
    for (int i = 0; i < n; ++i) w.commit(0, {}, {}, kept_at(now));
  }
};

TEST(PastEpochs, ApplicationMessagesOfKeptEpochsAreRead) {
  struct Case {
    int commits;          // how many commits overtook the message
    std::uint64_t later;  // time passed after them when it is read
    bool read;
  };
  const Case cases[] = {
      {1, 0, true},    {3, 0, true},     // epochs N-1 and N-3
      {4, 0, false},                     // N-4: past the count
      {1, 599, true},  {1, 600, false},  // ten minutes after the commit
      {3, 600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.commits) + " commits, " + std::to_string(c.later) + " s");
    LateMessage m;
    m.commits(c.commits);
    ASSERT_EQ(m.w.group(0).epoch(), 1u + c.commits);
    Group a = m.w.group(0);
    if (!c.read) {
      EXPECT_THROW(a.process(m.late, reading_at(t0 + c.later)), ProtocolError);
      continue;
    }
    const auto received = a.process(m.late, reading_at(t0 + c.later));
    const auto* app = std::get_if<ApplicationMessage>(&received);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->data, m.text);
    EXPECT_EQ(app->epoch, 1u);
    EXPECT_EQ(app->member.credential, m.w.device(1).credential);
  }
}

TEST(PastEpochs, ExpiredKeysAreDeletedFromTheStore) {
  LateMessage m;
  m.commits(2);
  const auto kept = [&] { return detail::load_past_epochs(m.w.device(0).store, m.w.group_id()); };
  ASSERT_EQ(kept().size(), 2u);  // epochs 1 and 2
  m.w.group(0).forget_past_epochs(kept_at(t0 + 599));
  EXPECT_EQ(kept().size(), 2u);
  m.w.group(0).forget_past_epochs(kept_at(t0 + 600));
  EXPECT_TRUE(kept().empty());
  EXPECT_FALSE(m.w.device(0).store.contains(detail::past_epochs_key(m.w.group_id())));
  EXPECT_THROW(m.w.group(0).process(m.late, reading_at(t0)), ProtocolError);

  // A merge without retention keeps nothing either.
  LateMessage n;
  n.w.commit(0, {}, {});
  EXPECT_THROW(n.w.group(0).process(n.late, reading_at(t0)), ProtocolError);
}

TEST(PastEpochs, AMessageIsReadOnceAndSurvivesAReload) {
  LateMessage m;
  m.commits(1);
  // What a restart does: the group read again from a copy of the saved store.
  MemoryStore saved = m.w.device(0).store;
  Group reloaded = Group::load(saved, m.w.group_id());
  const auto received = reloaded.process(m.late, reading_at(t0 + 1));
  ASSERT_TRUE(std::holds_alternative<ApplicationMessage>(received));
  EXPECT_THROW(Group::load(saved, m.w.group_id()).process(m.late, reading_at(t0 + 1)),
               ProtocolError);
}

TEST(PastEpochs, TheSenderIsNamedByItsOwnEpoch) {
  // B's leaf goes to C in the commit that overtakes B's message.
  LateMessage m;
  m.w.add_device();
  CommitOptions swap;
  swap.removes = {m.w.group(1).own_leaf()};
  m.w.commit(0, swap, {2}, kept_at(t0));
  ASSERT_EQ(m.w.group(2).own_leaf(), LeafIndex{1});
  const auto received = m.w.group(0).process(m.late, reading_at(t0));
  const auto& app = std::get<ApplicationMessage>(received);
  EXPECT_EQ(app.sender, LeafIndex{1});
  EXPECT_EQ(app.member.credential, m.w.device(1).credential);
  EXPECT_EQ(app.member.signature_key, m.w.device(1).public_key);
}

TEST(PastEpochs, HandshakeMessagesOfPastEpochsAreRefused) {
  LateMessage m;
  Group b = m.w.group(1);
  const MLSMessage proposal = b.propose_remove(b.own_leaf(), m.w.device(1).signature_key,
                                               m.w.random());
  m.w.commit(0, {}, {}, kept_at(t0));
  EXPECT_THROW(m.w.group(0).process(proposal, reading_at(t0)), ProtocolError);
  // The spent handshake ratchets are gone from the kept state too, not only refused here.
  const auto past = detail::load_past_epochs(m.w.device(0).store, m.w.group_id());
  ASSERT_EQ(past.size(), 1u);
  SecretTree tree = SecretTree::decode(xwing(), past.front().secret_tree.view());
  EXPECT_THROW(tree.get(LeafIndex{1}, RatchetType::handshake, 0), ProtocolError);
  // The application message of that epoch still reads.
  EXPECT_TRUE(std::holds_alternative<ApplicationMessage>(
      m.w.group(0).process(m.late, reading_at(t0))));
}

}  // namespace
}  // namespace mls
