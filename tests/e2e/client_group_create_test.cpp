// Creating a group chat on a real test server: the creator's commit adds everyone it could
// reach, each device joins through its own inbox pass, and a creation that can't finish
// leaves the account as it was.
#include <gtest/gtest.h>

#include "core/client/groups/create.h"
#include "core/client/inbox.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using test::notes_of;

// Matches on the end of the target, so whatever stands before the path doesn't matter. The proxy's
// list keeps growing during a test, so callers compare a count taken before with one taken after.
std::size_t count_of(const std::vector<test::StubRequest>& requests, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : requests)
    if (r.method == "POST" && r.target.ends_with(path)) ++n;
  return n;
}

// Someone this account knows as a contact whose account has no devices to add.
std::string unreachable_contact(Client& c, const std::string& name) {
  const std::string id = test::fresh_identity_id();
  // The entry goes straight into this one device's peers as a full contact. The name therefore
  // resolves like any other, and the person drops out only when there turn out to be no devices to
  // add.
  c.peers[id] = Peer{name + ".hs1.test", std::nullopt, PeerState::contact};
  return id;
}

// The order of the fields matters: they are built from top to bottom and destroyed in reverse. The
// server has to exist before the proxy and the accounts that register through it, and the clients
// are gone before it stops.
class CreateGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The offset belongs to the whole process, so one set by an earlier test would otherwise carry
    // over into this one.
    platform::set_clock_offset(0);
    ann = test::multi_device(server, dir.path(), "ann", 2);
    test::become_contacts(bob.client, ann[0], {&ann[1]});
    test::become_contacts(dan.client, bob.client);
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  test::ServerProxy proxy{server};
  std::vector<Client> ann;
  Registration bob = register_account(dir / "bob", server.url(), "bob", std::nullopt);
  // Dan talks to the server through the proxy, which counts and can refuse his requests.
  Registration dan = register_account(dir / "dan", proxy.url(), "dan", std::nullopt);
};

TEST_F(CreateGroup, EveryoneReachableJoinsInOneCommitAndLearnsTheName) {
  unreachable_contact(ann[0], "xena");
  // Bob is listed twice, by handle and by ID, and must still end up as one member. The spaces and
  // the newline around the name must be gone by the time the other devices read it.
  const ChatKey key =
      groups::create_group(ann[0], "  Book club \n", {"@bob.hs1.test", "xena.hs1.test", bob.id});
  const Bytes group = *ann[0].chats.at(key).group;
  EXPECT_EQ(key, test::group_key(group));
  // The commit's own notes (the second device) come first; the creation's close the list.
  const auto notes = notes_of(ann[0], key);
  // Stops the test here if there are fewer than two notes, since end() - 2 below would then point
  // before the start of the list.
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(notes.end() - 2, notes.end()),
            (std::vector<std::string>{
                "You created this group",
                "Couldn't add @xena.hs1.test: no devices to add yet. Try again later."}));

  test::sync_until_quiet({&ann[0], &ann[1], &bob.client});

  const std::set<std::string> people = {ann[0].id, bob.id};
  // The creator's record is kept as text, so that the loop below can compare the whole of it on
  // each device at once.
  const std::string extension =
      mls::serialize_group_extension(mls::group_extension(ann[0].mls, group));
  const mls::GroupExtension ext = mls::group_extension(ann[0].mls, group);
  EXPECT_EQ(ext.admins, std::vector<std::string>{ann[0].id});
  // Each person is listed with the epoch they came in at: Ann at 0 as the creator, Bob at 1
  // through the commit that followed. Xena wasn't added, so she must have no entry.
  EXPECT_EQ(ext.since, (std::map<std::string, std::uint64_t>{{ann[0].id, 0}, {bob.id, 1}}));
  EXPECT_EQ(ext.hub, ann[0].server);
  for (Client* c : {&ann[0], &ann[1], &bob.client}) {
    // Ann's two devices belong to one account, so the number tells them apart: 1 for her second
    // device, 0 for the others.
    SCOPED_TRACE(c->handle + " " + std::to_string(c == &ann[1]));
    ASSERT_TRUE(c->chats.contains(key)) << "the device didn't join";
    EXPECT_EQ(c->chats.at(key).name, "Book club");
    // This counts devices, while the check below counts accounts: three devices, but two people.
    EXPECT_EQ(mls::group_members(c->mls, group).size(), 3u) << "both of Ann's devices and Bob's";
    EXPECT_EQ(test::people(*c, group), people);
    EXPECT_EQ(mls::group_epoch(c->mls, group), 1u) << "one commit added everyone";
    EXPECT_EQ(mls::serialize_group_extension(mls::group_extension(c->mls, group)), extension);
  }
}

// The people are counted before anything reaches the server.
TEST_F(CreateGroup, ArgumentsAreCheckedBeforeAnyKeyPackageIsClaimed) {
  std::vector<std::string> others;
  for (int i = 0; i < 24; ++i)
    others.push_back(unreachable_contact(dan.client, "nobody" + std::to_string(i)));
  const std::string pending = test::fresh_identity_id();
  dan.client.peers[pending] = Peer{"pat.hs1.test", std::nullopt, PeerState::pending_out};
  // Gives n unreachable people plus Bob, so with Dan himself the group would have n + 2 people:
  // with_bob(24) makes 26, one too many, and with_bob(23) makes exactly 25. n can't go above the
  // 24 entries in the list.
  auto with_bob = [&](std::size_t n) {
    std::vector<std::string> list(others.begin(), others.begin() + static_cast<long>(n));
    list.push_back(bob.id);
    return list;
  };
  struct Case {
    std::string name;
    std::string group_name;
    std::vector<std::string> members;
    std::string error;
  };
  // A pending contact gets a slightly different error when named by handle than when named by ID,
  // so both ways are covered. The long name is one character over the limit.
  const std::vector<Case> cases = {
      {"25 people", "", with_bob(24), "a group has at most 25 people"},
      {"nobody else", "", {}, "a group needs at least one other person"},
      {"a pending contact by handle",
       "",
       {bob.id, "@pat.hs1.test"},
       "pat.hs1.test isn't a contact yet"},
      {"a pending contact by ID", "", {pending, bob.id}, "pat.hs1.test isn't a contact"},
      {"a stranger", "", {"carl.hs1.test"}, "no contact carl.hs1.test (run sync first?)"},
      {"a name too long",
       std::string(101, 'n'),
       {bob.id},
       "a group name is at most 100 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because the proxy's list also holds the requests made earlier.
    // Dan's own claims show up there since he is registered through the proxy.
    const auto claims = count_of(proxy.requests(), "/keypackages/claim");
    const auto chats = dan.client.chats;
    EXPECT_EQ(test::error_of([&] { groups::create_group(dan.client, c.group_name, c.members); }),
              c.error);
    EXPECT_EQ(count_of(proxy.requests(), "/keypackages/claim"), claims);
    EXPECT_EQ(dan.client.chats, chats);
  }

  // 24 other people are within the limit; those without devices are noted.
  const ChatKey key = groups::create_group(dan.client, "", with_bob(23));
  const auto notes = notes_of(dan.client, key);
  // All 23 unreachable people share a single note, so there are two notes and not 24.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "You created this group");
  EXPECT_TRUE(notes[1].starts_with("Couldn't add @nobody")) << notes[1];
  EXPECT_TRUE(notes[1].ends_with(".hs1.test: no devices to add yet. Try again later."));
  // Each name in the note starts with an @, so counting them counts the people without relying on
  // their order. Bob was added, which leaves 23.
  EXPECT_EQ(std::count(notes[1].begin(), notes[1].end(), '@'), 23) << notes[1];
  EXPECT_EQ(test::people(dan.client, *dan.client.chats.at(key).group),
            (std::set<std::string>{dan.id, bob.id}));
}

// The hub refuses the n-th "send" of the creation: the commit adding everyone (1) or the
// group-meta with the name (2). Either way the account is as it was and the hub lets go of
// the group's registration.
TEST_F(CreateGroup, AFailedCreationLeavesNothingBehind) {
  // Both rounds use the same account, so the second also starts from whatever the first left
  // behind.
  for (const int refused : {1, 2}) {
    SCOPED_TRACE(refused);
    int sends = 0;
    proxy.set_before([&](const test::StubRequest& r) -> std::optional<test::StubResponse> {
      if (r.method != "POST" || !r.target.ends_with("/send")) return std::nullopt;
      // Only the n-th send is answered here; the others go on to the server. With 2, the commit
      // really reaches the hub before the creation fails, so there is more to undo than with 1.
      if (++sends != refused) return std::nullopt;
      return test::StubResponse{503, R"({"error":"unavailable","msg":"hub is down"})", {}, {}};
    });
    // Full copies of the chats and the MLS store, so a leftover entry or a changed value in either
    // shows up below. For the events only the number is compared.
    const auto chats = dan.client.chats;
    const auto store = dan.client.mls.store().entries();
    const auto events = dan.client.events.size();
    const auto before = proxy.requests().size();

    const std::string error =
        test::error_of([&] { groups::create_group(dan.client, "Book club", {bob.id}); });
    // The hook holds a reference to this round's counter, so it has to be removed before the
    // counter goes out of scope.
    proxy.set_before({});
    EXPECT_NE(error.find("hub is down"), std::string::npos) << error;
    EXPECT_EQ(dan.client.chats, chats);
    EXPECT_EQ(dan.client.mls.store().entries(), store);
    EXPECT_EQ(dan.client.events.size(), events);

    const auto requests = proxy.requests();
    Bytes registered, released;
    // Starts at the first request of this round, so the second round can't pick up the group
    // registered in the first.
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].target.ends_with("/groups/create"))
        registered = json::get_bytes(json::parse(requests[i].body), "group");
      if (requests[i].target.ends_with("/groups/unregister"))
        released = json::get_bytes(json::parse(requests[i].body), "group");
    }
    // Without this check, a round in which neither request was made would pass the comparison
    // below, as two empty values are equal.
    EXPECT_EQ(registered.size(), 32u);
    EXPECT_EQ(released, registered);
  }
}

}  // namespace
}  // namespace corvane::client
