// A group's admins, name, topic and picture changed after its creation, on real test servers:
// each change is the user's own call, and the other devices take it through their real inbox
// pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/client/groups/settings.h"
#include "core/client/inbox.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_chat.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using test::notes_of;

using test::error_of;
using test::group_key;
using test::repeat;
using test::StubRequest;
using test::StubResponse;

// One message covers both limits, so a case expecting it can't tell from the text whether the name
// or the topic was too long; the values left afterwards show that nothing was applied.
const std::string too_long = "a name is at most 100 characters, a topic 500";

// Ann's group with Bob and Cat's two devices; Ann is its only admin. Bob reaches the server
// through a proxy that can fail his sends.
class GroupSettings : public ::testing::Test {
 protected:
  // Ann and Bob are already registered by their member initialisers when this runs. The closing
  // sync lets the group's creation settle on all four devices, so the note counts and epochs a
  // test reads don't include leftovers from the setup.
  void SetUp() override {
    platform::set_clock_offset(0);
    // Returning nullopt lets a request through to the server. With the flag up, POSTs whose path
    // ends in "/send" get a 503, while Bob's other requests still work, so a call gets as far as
    // its send before it fails.
    proxy.set_before([this](const StubRequest& r) -> std::optional<StubResponse> {
      if (!fail_sends || r.method != "POST" || !r.target.ends_with("/send")) return std::nullopt;
      return StubResponse{503, R"({"error":"down","msg":"down"})", {}, {}};
    });
    cat = test::multi_device(server, dir.path(), "cat", 2);
    test::become_contacts(bob.client, ann.client);
    test::become_contacts(ann.client, cat[0], {&cat[1]});
    group = test::make_group_chat(ann.client, {&bob.client, &cat[0], &cat[1]});
    key = group_key(group);
    test::sync_until_quiet(everyone());
  }

  // The pointers go into the fixture's own members, and Cat's two are valid once SetUp has filled
  // the vector; resizing it later would leave them dangling.
  std::vector<Client*> everyone() { return {&ann.client, &bob.client, &cat[0], &cat[1]}; }

  // Read from the device's own MLS group state, not from its chat, and kept in the extension's
  // order, which the admin cases compare exactly.
  std::vector<std::string> admins(Client& c) { return mls::group_extension(c.mls, group).admins; }

  // Declaration order matters here: the proxy is built on the server, and both registrations need
  // the directory and a URL. Bob signs up through the proxy before SetUp installs its hook.
  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  test::ServerProxy proxy{server};
  // Atomic because the test body sets it while the proxy's hook reads it, and the two need not run
  // on the same thread.
  std::atomic<bool> fail_sends{false};
  Registration ann = register_account(dir / "ann", server.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", proxy.url(), "bob", std::nullopt);
  std::vector<Client> cat;
  Bytes group;
  std::string key;
};

TEST_F(GroupSettings, AMemberWhoIsntAnAdminChangesNameTopicAndPictureForEveryDevice) {
  // Just 300 copies of one byte, which is no decodable PNG: the call accepts the picture by its
  // declared type and size.
  const GroupPicture picture{"image/png", Bytes(300, 0x89)};
  groups::set_meta(bob.client, key, "  Book club  ", "\tTuesdays at eight ");
  groups::set_picture(bob.client, key, picture);
  // Read before any sync, so these notes come from Bob's own calls. Setup leaves earlier notes in
  // the chat, hence comparing the last two; the size check keeps end() - 2 inside the vector.
  const auto notes = notes_of(bob.client, key);
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(notes.end() - 2, notes.end()),
            (std::vector<std::string>{"You named the group \"Book club\"",
                                      "You changed the group's picture"}));
  // Loaded afresh from Bob's folder before the sync, which shows the calls themselves saved the
  // change.
  const Chat saved = store::load_profile(bob.client.folder).chats.at(key);
  EXPECT_EQ(saved.name, "Book club");
  EXPECT_EQ(saved.picture, picture);

  test::sync_until_quiet(everyone());
  for (Client* c : everyone()) {
    SCOPED_TRACE(c->handle);
    const Chat& chat = c->chats.at(key);
    EXPECT_EQ(chat.name, "Book club");
    EXPECT_EQ(chat.topic, "Tuesdays at eight");
    EXPECT_EQ(chat.picture, picture);
  }

  groups::set_picture(bob.client, key, std::nullopt);
  EXPECT_EQ(notes_of(bob.client, key).back(), "You removed the group's picture");
  test::sync_until_quiet(everyone());
  for (Client* c : everyone()) EXPECT_FALSE(c->chats.at(key).picture) << c->handle;
}

TEST_F(GroupSettings, NameAndTopicAreTrimmedCountedInCharactersAndNotedOnce) {
  struct Case {
    const char* name;
    // nullopt leaves that setting as it is, while an empty string, or one that trims to empty,
    // clears it.
    std::optional<std::string> set_name, set_topic;
    std::string error;  // "" for success
    std::string note;   // the one note a success adds
    std::string name_after, topic_after;
  };
  // Each é takes two bytes in UTF-8, so accents is 200 bytes long but 100 characters; a limit
  // counted in bytes would refuse it.
  const std::string hundred = repeat("a", 100), accents = repeat("é", 100);
  // The rows run in order on one chat, and each starts from what the last one left. The 101-letter
  // name is refused, so the name stays at the hundred letters of the first row; the row with a
  // long name and the topic "short" must keep the 500-letter topic, as a refused call applies
  // neither half.
  const std::vector<Case> cases = {
      {"100 letters in spaces", "  " + hundred + "  ", std::nullopt, "",
       "You named the group \"" + hundred + "\"", hundred, ""},
      {"101 letters", hundred + "b", std::nullopt, too_long, "", hundred, ""},
      {"100 two-byte letters", accents, std::nullopt, "", "You named the group \"" + accents + "\"",
       accents, ""},
      {"a topic of 500", std::nullopt, repeat("t", 500), "", "You changed the topic", accents,
       repeat("t", 500)},
      {"a topic of 501", std::nullopt, repeat("t", 501), too_long, "", accents, repeat("t", 500)},
      {"a long name is checked before the topic", hundred + "b", "short", too_long, "", accents,
       repeat("t", 500)},
      {"both: the name's note only", "Club", "Books", "", "You named the group \"Club\"", "Club",
       "Books"},
      {"white space only clears the name", " \n ", std::nullopt, "", "You removed the group's name",
       "", "Books"},
      {"an empty topic clears it", std::nullopt, "", "", "You removed the topic", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = notes_of(bob.client, key).size();
    EXPECT_EQ(error_of([&] { groups::set_meta(bob.client, key, c.set_name, c.set_topic); }),
              c.error);
    const auto notes = notes_of(bob.client, key);
    if (c.error.empty()) {
      // Fatal on purpose: if no note was added, back() would show an older note or, on an empty
      // list, be undefined.
      ASSERT_EQ(notes.size(), before + 1);
      EXPECT_EQ(notes.back(), c.note);
    } else {
      EXPECT_EQ(notes.size(), before);
    }
    EXPECT_EQ(bob.client.chats.at(key).name, c.name_after);
    EXPECT_EQ(bob.client.chats.at(key).topic, c.topic_after);
  }
  // Nothing was synced between the rows, so Ann's device now takes all six accepted changes in one
  // go and must end on the last state, with both settings cleared.
  test::sync_until_quiet(everyone());
  EXPECT_EQ(ann.client.chats.at(key).topic, "");
  EXPECT_EQ(ann.client.chats.at(key).name, "");
}

TEST_F(GroupSettings, NeitherANameNorATopicChangesNothingAndSendsNothing) {
  groups::set_meta(bob.client, key, "Club", "Books");
  test::sync_until_quiet(everyone());
  Chat& chat = bob.client.chats.at(key);
  const std::size_t notes = notes_of(bob.client, key).size();
  // Changing the chat in memory alone makes a save visible: if the call below wrote the profile,
  // 4242 would turn up when it is loaded again.
  chat.seen = 4242;  // not saved yet: a save would write it

  EXPECT_EQ(error_of([&] { groups::set_meta(bob.client, key, std::nullopt, std::nullopt); }), "");
  EXPECT_EQ(notes_of(bob.client, key).size(), notes);
  EXPECT_EQ(chat.name, "Club");
  EXPECT_EQ(chat.topic, "Books");
  EXPECT_NE(store::load_profile(bob.client.folder).chats.at(key).seen, 4242u) << "saved";
  // The devices were quiet before the call, so an item waiting in an inbox now could only come
  // from a message the call sent.
  for (Client* c : everyone()) EXPECT_TRUE(test::inbox_items(*c).empty()) << c->handle;
  // The chat argument is still checked.
  std::string direct;
  // Setup made Bob and Ann contacts, which gives Bob a direct chat to pass in place of a group.
  for (const auto& [k, c] : bob.client.chats)
    if (c.kind == ChatKind::direct) direct = k;
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(error_of([&] { groups::set_meta(bob.client, direct, std::nullopt, std::nullopt); }),
            "that's a direct chat, not a group");
}

TEST_F(GroupSettings, PicturesOutsideTheRuleAreRefused) {
  struct Case {
    const char* name;
    std::string mime;
    std::size_t size;
    std::string error;
  };
  // 256 KiB is 256 × 1024 = 262,144 bytes, so the first row sits on the limit and the second is
  // one byte over. An empty picture gets the size message too, and the type must match exactly:
  // image/jpeg passes, image/jpg doesn't.
  const std::vector<Case> cases = {
      {"exactly 256 KiB", "image/webp", 262'144, ""},
      {"a byte over", "image/png", 262'145, "a group picture is at most 256 KiB"},
      {"empty", "image/gif", 0, "a group picture is at most 256 KiB"},
      {"another name for JPEG", "image/jpg", 10, "a group picture is a PNG, JPEG, WebP, or GIF"},
      {"SVG", "image/svg+xml", 10, "a group picture is a PNG, JPEG, WebP, or GIF"},
      {"JPEG", "image/jpeg", 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, not a reference, as the call may replace the picture. A refused row must leave the
    // one from the last accepted row, so the four refusals keep the WebP picture of the first.
    const std::optional<GroupPicture> had = bob.client.chats.at(key).picture;
    const std::size_t notes = notes_of(bob.client, key).size();
    const GroupPicture picture{c.mime, Bytes(c.size, 7)};
    EXPECT_EQ(error_of([&] { groups::set_picture(bob.client, key, picture); }), c.error);
    EXPECT_EQ(bob.client.chats.at(key).picture, c.error.empty() ? picture : had);
    EXPECT_EQ(notes_of(bob.client, key).size(), notes + (c.error.empty() ? 1 : 0));
  }
}

TEST_F(GroupSettings, AFailedSendPutsTheOldSettingsBackAndNotesNothing) {
  const GroupPicture picture{"image/png", Bytes(20, 1)};
  groups::set_meta(bob.client, key, "Old", "Topic");
  groups::set_picture(bob.client, key, picture);
  const std::size_t notes = notes_of(bob.client, key).size();

  fail_sends = true;
  // Wrapped in functions so that each call runs inside the loop, with sends already failing. The
  // cases cover clearing as well as replacing, since both have to be undone.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"name", [&] { groups::set_meta(bob.client, key, "New", std::nullopt); }},
      {"topic", [&] { groups::set_meta(bob.client, key, std::nullopt, "Other"); }},
      {"both", [&] { groups::set_meta(bob.client, key, "", ""); }},
      {"new picture",
       [&] {
         groups::set_picture(bob.client, key, GroupPicture{"image/gif", {2}});
       }},
      {"no picture", [&] { groups::set_picture(bob.client, key, std::nullopt); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // Checks that the call reports some failure, without tying the test to its wording.
    EXPECT_NE(error_of(call), "");
    const Chat& chat = bob.client.chats.at(key);
    EXPECT_EQ(chat.name, "Old");
    EXPECT_EQ(chat.topic, "Topic");
    EXPECT_EQ(chat.picture, picture);
    EXPECT_EQ(notes_of(bob.client, key).size(), notes);
  }
  // Sends work again before the last sync, so a change left behind by one of the five failed calls
  // would have its chance to go out; Ann must still see the old name and picture.
  fail_sends = false;
  test::sync_until_quiet(everyone());
  EXPECT_EQ(ann.client.chats.at(key).name, "Old");
  EXPECT_EQ(ann.client.chats.at(key).picture, picture);
}

TEST_F(GroupSettings, AdminsAreNamedAndRemovedByAdminsOnly) {
  const std::string bob_id = bob.client.id, cat_id = cat[0].id, ann_id = ann.client.id;
  struct Case {
    const char* name;
    Client* by;
    std::string who;
    bool on;
    std::string error;  // "" for success
    // Empty for a refusal and also for a call that succeeds with nothing to change, such as naming
    // Bob when he is already an admin; error tells the two apart.
    std::string note;   // "" for none
    std::vector<std::string> admins_after;
  };
  // The rows build on each other: the admins go from Ann to Ann and Bob, then Ann, Bob and Cat,
  // back to Ann and Bob, and at last Bob alone. Ann can step down in the eighth row because Bob
  // was named in the fourth. The person is given as a handle, with or without "@" and in mixed
  // case, or as an account id.
  const std::vector<Case> cases = {
      {"a member who isn't an admin",
       &bob.client,
       "bob.hs1.test",
       true,
       "only an admin can change who's an admin",
       "",
       {ann_id}},
      {"the only admin stepping down",
       &ann.client,
       "ann.hs1.test",
       false,
       "a group needs an admin: make someone else an admin first",
       "",
       {ann_id}},
      {"not an admin, taken away", &ann.client, "cat.hs1.test", false, "", "", {ann_id}},
      {"made an admin",
       &ann.client,
       "@Bob.hs1.test",
       true,
       "",
       "You made @bob.hs1.test an admin",
       {ann_id, bob_id}},
      {"already an admin", &ann.client, "bob.hs1.test", true, "", "", {ann_id, bob_id}},
      {"appended at the end",
       &ann.client,
       cat_id,
       true,
       "",
       "You made @cat.hs1.test an admin",
       {ann_id, bob_id, cat_id}},
      {"taken away",
       &ann.client,
       "cat.hs1.test",
       false,
       "",
       "You removed @cat.hs1.test as an admin",
       {ann_id, bob_id}},
      {"stepping down beside another admin",
       &ann.client,
       "ann.hs1.test",
       false,
       "",
       "You removed yourself as an admin",
       {bob_id}},
      {"no longer an admin",
       &ann.client,
       "cat.hs1.test",
       true,
       "only an admin can change who's an admin",
       "",
       {bob_id}},
      {"a person not in the group",
       &bob.client,
       "zed",
       true,
       "@zed isn't in this group",
       "",
       {bob_id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The acting device has to take the previous row's commit first, as when Bob acts after Ann
    // stepped down. Syncing before the epoch and notes are read also keeps incoming changes out of
    // the comparison.
    test::sync_until_quiet(everyone());
    const std::uint64_t epoch = mls::group_epoch(c.by->mls, group);
    const std::size_t notes = notes_of(*c.by, key).size();
    EXPECT_EQ(error_of([&] { groups::set_admin(*c.by, key, c.who, c.on); }), c.error);
    // Each commit moves the group's epoch on by one, so an unchanged epoch proves that a refused
    // or needless call committed nothing.
    EXPECT_EQ(mls::group_epoch(c.by->mls, group), epoch + (c.note.empty() ? 0 : 1))
        << "a commit only when something changes";
    const auto after = notes_of(*c.by, key);
    if (c.note.empty()) {
      EXPECT_EQ(after.size(), notes);
    } else {
      ASSERT_EQ(after.size(), notes + 1);
      EXPECT_EQ(after.back(), c.note);
    }
    EXPECT_EQ(admins(*c.by), c.admins_after);
  }
  test::sync_until_quiet(everyone());
  for (Client* c : everyone()) {
    SCOPED_TRACE(c->handle);
    EXPECT_EQ(admins(*c), std::vector<std::string>{bob_id});
    EXPECT_EQ(c->chats.at(key).frozen, "");
  }
  // Cat's second device made none of the calls, so its notes come from its inbox pass alone. They
  // must address Cat as "you" and name Bob by handle, each exactly once.
  const auto cats = notes_of(cat[1], key);
  for (const char* note :
       {"@ann.hs1.test made @bob.hs1.test an admin", "@ann.hs1.test made you an admin",
        "@ann.hs1.test removed you as an admin"})
    EXPECT_EQ(std::count(cats.begin(), cats.end(), note), 1) << note;
  // Once, although Ann named Bob twice: the second call found him already an admin and must leave
  // no note on his side either.
  const auto bobs = notes_of(bob.client, key);
  EXPECT_EQ(std::count(bobs.begin(), bobs.end(), "@ann.hs1.test made you an admin"), 1);
}

}  // namespace
}  // namespace corvane::client
