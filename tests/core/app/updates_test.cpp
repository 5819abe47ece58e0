// Update objects: one flat object per event with exactly the members of its variant, copied
// as they stand; lists keep the queue's order and its duplicates; a note also reaches the
// diagnostics log.
#include "core/app/updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/diag.h"

namespace corvane::app {
namespace {

namespace ev = client::event;

// The diagnostics log is shared by the whole process, so it is emptied on both sides of each test.
// Without that, a note logged by one test would break another's check that the log is empty or
// holds a single line.
class Updates : public ::testing::Test {
 protected:
  void SetUp() override { diag::clear_for_tests(); }
  void TearDown() override { diag::clear_for_tests(); }
};

// The whole written text is compared, so a missing, renamed or extra member fails, and so does a
// number or boolean written as a string. The expected texts have their keys in alphabetical order,
// whatever order the variant's fields have.
TEST_F(Updates, EveryVariantHasExactlyItsMembers) {
  struct Case {
    const char* name;
    client::ClientEvent event;
    std::string text;  // the object as the interface's writer writes it
  } cases[] = {
      {"contact request", ev::ContactRequest{"ann.hs1.test"},
       R"({"handle":"ann.hs1.test","kind":"contact-request"})"},
      {"joined", ev::Joined{"g:AAAA"}, R"({"chat":"g:AAAA","kind":"joined"})"},
      {"message", ev::Message{"d:x", "bob", " hi\n", 1700000000},
       R"({"body":" hi\n","chat":"d:x","from":"bob","kind":"message","ts":1700000000})"},
      {"message at time 0", ev::Message{"d:x", "", "", 0},
       R"({"body":"","chat":"d:x","from":"","kind":"message","ts":0})"},
      {"the largest time", ev::Sent{"d:x", "b", 18446744073709551615u},
       R"({"body":"b","chat":"d:x","kind":"sent","ts":18446744073709551615})"},
      {"chat event", ev::ChatEvent{"g:B"}, R"({"chat":"g:B","kind":"chat-event"})"},
      {"typing", ev::Typing{"g:B", "cat", true},
       R"({"chat":"g:B","from":"cat","kind":"typing","on":true})"},
      {"typing stops", ev::Typing{"g:B", "cat", false},
       R"({"chat":"g:B","from":"cat","kind":"typing","on":false})"},
      {"declined", ev::Declined{"ann"},
       R"({"kind":"account-alert","level":"notice","text":"@ann declined your contact request."})"},
      {"declined, a handle with braces", ev::Declined{"{}x"},
       R"({"kind":"account-alert","level":"notice","text":"@{}x declined your contact request."})"},
      {"verify", ev::Verify{"d:x"}, R"({"chat":"d:x","kind":"verify"})"},
      {"alarm", ev::AccountAlert{"alarm", "Your account changed"},
       R"({"kind":"account-alert","level":"alarm","text":"Your account changed"})"},
      {"presence", ev::Presence{"qd:x"}, R"({"id":"qd:x","kind":"presence"})"},
      {"call", ev::Call{"d:x", "ringing"}, R"({"chat":"d:x","kind":"call","state":"ringing"})"},
      {"note", ev::Note{"  Synced "}, R"({"kind":"note","text":"  Synced "})"},
  };
  // The cases can't be const, because each event is moved out of its row.
  for (Case& c : cases) {
    // The kind is read and copied before the move on the next line, which may leave the event's
    // strings empty.
    const std::string kind(client::event_kind(c.event));
    const Json o = update_to_json(std::move(c.event));
    EXPECT_EQ(o.dump(), c.text) << c.name;
    // This ties event_kind to the object's own member. A Declined event, for instance, must answer
    // "account-alert" in both places, the same kind as a real AccountAlert.
    EXPECT_EQ(o.at("kind"), kind) << c.name;
  }
}

TEST_F(Updates, ANoteGoesToTheLogAndTwoEqualNotesStayTwoUpdates) {
  std::vector<client::ClientEvent> events{ev::Note{"inbox pass skipped"},
                                          ev::Note{"inbox pass skipped"}};
  const Json list = updates_to_json(std::move(events));
  // Stops here if the size is wrong, since the lines below index both elements.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], list[1]);
  EXPECT_EQ(list[0], (Json{{"kind", "note"}, {"text", "inbox pass skipped"}}));
  const std::string log = diag::dump();
  // The log folds the repeats into one entry with a count, while the list above keeps both.
  EXPECT_NE(log.find("inbox pass skipped (\u00d72, last at this time)"), std::string::npos) << log;
  // The first and last newline are the same one, so the log can't hold two lines.
  EXPECT_EQ(log.find('\n'), log.rfind('\n')) << "one line: " << log;
}

TEST_F(Updates, ListsKeepTheQueueOrderAndOnlyNotesAreLogged) {
  EXPECT_EQ(updates_to_json({}).dump(), "[]");

  // The two equal typing events are kept apart by another event, so neither merging of duplicates
  // nor grouping by kind would pass.
  std::vector<client::ClientEvent> events{ev::Typing{"d:x", "bob", true}, ev::Presence{"qd:y"},
                                          ev::Typing{"d:x", "bob", true}, ev::Joined{"g:Z"}};
  const Json list = updates_to_json(std::move(events));
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> kinds;
  for (const Json& o : list) kinds.push_back(o.at("kind"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"typing", "presence", "typing", "joined"}));
  EXPECT_EQ(list[0], list[2]);
  // Holds only because SetUp emptied the log and none of these four events is a note.
  EXPECT_EQ(diag::dump(), "");
}

}  // namespace
}  // namespace corvane::app
