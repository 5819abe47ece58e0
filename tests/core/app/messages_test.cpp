/*
 * Checks how a stored message becomes the JSON object given out by message_json, and how
 * reactions_json groups reactions. The fixture holds an offline client that knows two contacts,
 * and incoming() builds a plain message from one of them. The tests change a few fields of that
 * message, convert it together with the client and compare the result. The client matters as much
 * as the message: handles and the "mine" mark on reactions come from it at conversion time, not
 * from the message.
 */
#include "core/app/messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::app {
namespace {

// Collects the names into a set, so one comparison catches a missing key as well as an extra one,
// whatever their order.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Builds a stored preview the way a message carries it. An empty title leaves the key out
// altogether, which lets a test check the default for an absent title. The image is an empty
// object, because the conversion reports only whether there is one.
json::JsonValue preview(std::string url, std::string title = "", bool image = false) {
  json::JsonValue p = json::JsonValue::object();
  p.set("url", std::move(url));
  if (!title.empty()) p.set("title", std::move(title));
  if (image) p.set("image", json::JsonValue::object());
  return p;
}

class MessageObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    // Messages hold only IDs, so these entries are where the expected handles "bob" and "carol"
    // come from.
    client.peers[bob] = client::Peer{"bob", std::nullopt, client::PeerState::contact};
    client.peers[carol] = client::Peer{"carol", std::nullopt, client::PeerState::contact};
  }

  // The baseline has an ID, a known sender and no flags set, which makes it reportable. Tests rely
  // on this when they change a single field and look at the effect.
  client::Message incoming() const {
    client::Message m;
    m.id = "AAAAAAAAAAAAAAAAAAAAAA";
    m.from = bob;
    m.body = "hello";
    m.ts = 1'800'000'000;
    return m;
  }

  // The order of these members matters: the client's profile lies inside the temporary folder, so
  // the folder is made first and, since destruction runs backwards, removed last.
  test::TempDir dir;
  client::Client client = test::offline_client(dir / "profile");
  const std::string bob = test::fresh_identity_id();
  const std::string carol = test::fresh_identity_id();
};

TEST_F(MessageObjects, EveryMemberIsPresentWithItsStoredValue) {
  client::Message m = incoming();
  // These four fields get values other than the baseline's while outgoing, system and deleted stay
  // false, so a flag copied from the wrong field would show.
  m.reply = "BBBBBBBBBBBBBBBBBBBBBB";
  m.edited = true;
  m.unsupported = true;
  m.ask_receipt = true;
  const Json o = message_json(client, m);
  // The comparison is exact, so adding a member to message_json or dropping one fails here until
  // this list is changed too.
  EXPECT_EQ(keys_of(o),
            (std::set<std::string>{"add_state", "add_who", "asked_receipt", "body", "deleted",
                                   "edited", "files", "from", "from_handle", "id", "outgoing",
                                   "previews", "reactions", "read_by", "reply", "reportable",
                                   "send_error", "send_state", "system", "ts", "unsupported"}));
  EXPECT_EQ(o["id"], m.id);
  EXPECT_EQ(o["from"], bob);
  EXPECT_EQ(o["from_handle"], "bob");
  EXPECT_EQ(o["body"], "hello");
  EXPECT_EQ(o["ts"], 1'800'000'000u);
  // The type needs its own check, because JSON numbers compare by value and a signed timestamp
  // would pass the line above.
  EXPECT_TRUE(o["ts"].is_number_unsigned());
  EXPECT_EQ(o["reply"], m.reply);
  EXPECT_EQ(o["edited"], true);
  EXPECT_EQ(o["unsupported"], true);
  EXPECT_EQ(o["asked_receipt"], true);
  EXPECT_EQ(o["outgoing"], false);
  EXPECT_EQ(o["system"], false);
  EXPECT_EQ(o["deleted"], false);
  EXPECT_EQ(o["add_who"], nullptr) << "an ordinary message is about nobody";
  EXPECT_EQ(o["add_state"], "");
  EXPECT_EQ(o["reactions"], Json::array());
  EXPECT_EQ(o["read_by"], Json::array());
  EXPECT_EQ(o["files"], Json::array());
  EXPECT_EQ(o["previews"], Json::array());
}

TEST_F(MessageObjects, AnOwnMessageSaysWhereItsSendStands) {
  struct Case {
    client::SendState state;
    std::string error, shown;
  };
  // The third row shows that the JSON text is spelled with a hyphen, "not-sent", unlike the enum's
  // name, and that the error text is passed on unaltered.
  const Case cases[] = {
      {client::SendState::sent, "", "sent"},
      {client::SendState::sending, "", "sending"},
      {client::SendState::not_sent, "send rejected: no-group", "not-sent"},
  };
  for (const Case& c : cases) {
    client::Message m = incoming();
    m.out = true;
    m.from = client.id;
    m.send_state = c.state;
    m.send_error = c.error;
    const Json o = message_json(client, m);
    EXPECT_EQ(o["send_state"], c.shown);
    EXPECT_EQ(o["send_error"], c.error) << c.shown;
  }
}

TEST_F(MessageObjects, OnlyAnotherPersonsLiveMessageIsReportable) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // row changes at most one field of the baseline, so a wrong answer points to one condition.
    void (*change)(client::Message&);
    bool reportable;
  };
  const std::vector<Case> cases = {
      {"incoming with id and sender", [](client::Message&) {}, true},
      {"outgoing", [](client::Message& m) { m.out = true; }, false},
      {"deleted", [](client::Message& m) { m.deleted = true; }, false},
      {"system", [](client::Message& m) { m.system = true; }, false},
      {"no id", [](client::Message& m) { m.id.clear(); }, false},
      {"no sender", [](client::Message& m) { m.from.clear(); }, false},
      {"edited stays reportable", [](client::Message& m) { m.edited = true; }, true},
  };
  for (const auto& c : cases) {
    client::Message m = incoming();
    c.change(m);
    EXPECT_EQ(message_json(client, m)["reportable"], c.reportable) << c.name;
  }
}

TEST_F(MessageObjects, ALocalNoteHasNoSenderHandle) {
  // A note has neither ID nor sender. An empty sender must give an empty handle instead of going
  // through the lookup, which falls back to some text for an ID it doesn't know.
  const Json o = message_json(client, client::note_message("@bob joined", 5));
  EXPECT_EQ(o["id"], "");
  EXPECT_EQ(o["from"], "");
  EXPECT_EQ(o["from_handle"], "") << "not the handle lookup's fallback of the empty ID";
  EXPECT_EQ(o["system"], true);
  EXPECT_EQ(o["reportable"], false);
  EXPECT_EQ(o["body"], "@bob joined");
}

TEST_F(MessageObjects, HandlesAreLookedUpAtEveryConversion) {
  client::Message m = incoming();
  m.read_by = {bob, carol};
  m.add_who = carol;
  m.add_state = "open";
  const std::string stranger = test::fresh_identity_id();
  // This ID is never added to client.peers, so the conversion has no handle for it.
  m.read_by.insert(stranger);
  const Json before = message_json(client, m);
  EXPECT_EQ(before["add_who"], "carol");
  EXPECT_EQ(before["add_state"], "open");
  // Only the client's contact changes here, not the message. The second conversion must still show
  // "robert", which fails if a handle is ever stored with the message.
  client.peers[bob].handle = "robert";
  const Json after = message_json(client, m);
  EXPECT_EQ(after["from_handle"], "robert");
  // Readers come in the order of their IDs, whatever their handles; an unknown reader shows
  // as its ID.
  std::vector<std::string> want;
  // The fresh IDs sort in an order the test can't know beforehand, so the expected list is built
  // by walking the same set.
  for (const std::string& id : m.read_by)
    want.push_back(id == bob ? "robert" : id == carol ? "carol" : stranger);
  EXPECT_EQ(after["read_by"], Json(want));
}

TEST_F(MessageObjects, ReactionsGroupPerEmojiWithTheOwnPartMarked) {
  // The own ID is in the first group only, so "mine" must be true for the thumb and false for the
  // heart.
  const std::map<std::string, std::set<std::string>> reactions = {
      {"\xF0\x9F\x91\x8D", {client.id, bob}},  // thumbs up
      {"\xE2\x9D\xA4", {carol}},               // heart
  };
  const Json list = reactions_json(reactions, client);
  ASSERT_EQ(list.size(), 2u);
  // Byte order of the emoji texts: the heart's first byte is the smaller.
  EXPECT_EQ(list[0], (Json{{"count", 1},
                           {"emoji", "\xE2\x9D\xA4"},
                           {"mine", false},
                           {"who", Json::array({"carol"})}}));
  EXPECT_EQ(keys_of(list[1]), (std::set<std::string>{"count", "emoji", "mine", "who"}));
  EXPECT_EQ(list[1]["emoji"], "\xF0\x9F\x91\x8D");
  EXPECT_EQ(list[1]["count"], 2);
  EXPECT_EQ(list[1]["mine"], true);
  std::vector<std::string> who;
  // The names follow the order of the IDs in the set, so the own handle may come first or second.
  for (const std::string& id : reactions.at("\xF0\x9F\x91\x8D"))
    who.push_back(id == bob ? "bob" : client.handle);
  EXPECT_EQ(list[1]["who"], Json(who));

  client::Message m = incoming();
  m.reactions = reactions;
  EXPECT_EQ(message_json(client, m)["reactions"], list);
}

TEST_F(MessageObjects, FilesAreListedWithDefaultsForWhatTheyDontSay) {
  client::Message m = incoming();
  json::JsonValue full = json::JsonValue::object();
  // Only the last part of the path may show: "docs/report.pdf" is listed as "report.pdf".
  full.set("name", "docs/report.pdf");
  full.set("mime", "application/pdf");
  full.set("size", 1234);
  json::JsonValue bare = json::JsonValue::object();
  bare.set("name", "a.txt");
  // Both values are present but unusable, a number for the type and a negative size. They fall
  // back to "" and 0 just like absent ones, and the file keeps its place in the list.
  json::JsonValue odd = json::JsonValue::object();
  odd.set("name", "b.bin");
  odd.set("mime", 7);
  odd.set("size", -5);
  m.files = {full, bare, odd};
  const Json files = message_json(client, m)["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(
      files[0],
      (Json{{"index", 0}, {"mime", "application/pdf"}, {"name", "report.pdf"}, {"size", 1234}}));
  EXPECT_EQ(files[1], (Json{{"index", 1}, {"mime", ""}, {"name", "a.txt"}, {"size", 0}}));
  EXPECT_EQ(files[2], (Json{{"index", 2}, {"mime", ""}, {"name", "b.bin"}, {"size", 0}}));
}

TEST_F(MessageObjects, PreviewsShowOnlyHttpsLinksStillInTheBody) {
  client::Message m = incoming();
  m.body = "see https://a.example/x and https://c.example/z and http://d.example/";
  // Of these four, the first and third pass. The second is https but its link isn't in the body,
  // and the fourth is in the body but isn't https.
  m.previews = {preview("https://a.example/x", "A", true), preview("https://b.example/y", "B"),
                preview("https://c.example/z"), preview("http://d.example/", "D")};
  m.files = {json::JsonValue::object()};
  const Json previews = message_json(client, m)["previews"];
  ASSERT_EQ(previews.size(), 2u) << previews.dump();
  EXPECT_EQ(previews[0], (Json{{"desc", ""},
                               {"image", true},
                               {"index", 0},
                               {"title", "A"},
                               {"url", "https://a.example/x"}}));
  // The index is the position among the stored previews, not among those shown. The dropped entry
  // at 1 leaves a gap, so this one is 2 although it is second in the list.
  EXPECT_EQ(previews[1], (Json{{"desc", ""},
                               {"image", false},
                               {"index", 2},
                               {"title", ""},
                               {"url", "https://c.example/z"}}));

  // A deleted message keeps its files listed but shows no preview at all.
  m.deleted = true;
  const Json deleted = message_json(client, m);
  EXPECT_EQ(deleted["previews"], Json::array());
  EXPECT_EQ(deleted["files"].size(), 1u);
}

TEST_F(MessageObjects, PreviewTextsAreCleanedAndCut) {
  const std::string ellipsis = "\xE2\x80\xA6";
  client::Message m = incoming();
  m.body = "https://a.example/";
  // Both texts are longer than their limits. The cut makes room for the ellipsis: 199 letters and
  // the mark are 200 characters for the title, 399 and the mark are 400 for the description.
  json::JsonValue p = preview("https://a.example/", std::string(300, 't'));
  p.set("desc", std::string(1000, 'd'));
  // The outer spaces are trimmed and the newline with its tab becomes one space. The bytes E2 80
  // AE are the right-to-left override, which could make the text display in a misleading order.
  // Both previews name the same link, and both are listed.
  m.previews = {p, preview("https://a.example/", "  two\n\tlines \xE2\x80\xAE here ")};
  const Json items = message_json(client, m)["previews"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["title"], std::string(199, 't') + ellipsis);
  EXPECT_EQ(items[0]["desc"], std::string(399, 'd') + ellipsis);
  // The override mark goes; the spaces around it stay.
  EXPECT_EQ(items[1]["title"], "two lines  here");
  EXPECT_EQ(items[1]["desc"], "");
}

}  // namespace
}  // namespace corvane::app
