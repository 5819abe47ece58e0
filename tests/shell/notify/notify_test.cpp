/*
 * Checks the notification code without a message bus: sending before any thread runs, the text and
 * target helpers, the request queue, and clicks that come from launch links. The click tests share
 * one path, in which a click stores its target, shows the main window and emits an event, and
 * `take` then hands the target over once. That pending target outlives each `FakeHost`, so a test
 * that leaves one behind would disturb the next. The first test also depends on no thread having
 * been started earlier in the process.
 */
#include "shell/notify/notify.h"

#include <gtest/gtest.h>

#include "shell/notify/channel.h"
#include "tests/shell/support/fake_host.h"

namespace corvane::shell::notify {
namespace {

using corvane::test::FakeHost;

// Runs first in this program, before anything has called `start`.
TEST(Notify, SendBeforeStartHasNoThread) {
  // `send` reports failure through its return value: an error text here, where an accepted request
  // gives no value.
  EXPECT_EQ(send("t", "b", {}, false), "no notification thread");
  tray::TrayState off;
  auto r = show_command(
      &off,
      {{"title", "t"}, {"body", "b"}, {"chat", nullptr}, {"account", nullptr}, {"silent", false}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no notification thread");
  // Do-not-disturb drops the request before it reaches the missing thread.
  tray::TrayState dnd;
  dnd.do_not_disturb = true;
  auto quiet = show_command(
      &dnd,
      {{"title", "t"}, {"body", "b"}, {"chat", nullptr}, {"account", nullptr}, {"silent", false}});
  ASSERT_TRUE(quiet.ok());
  // A dropped request counts as a success with a null value, so do-not-disturb never surfaces as
  // an error.
  EXPECT_EQ(quiet.value(), nullptr);
}

TEST(Notify, PermissionIsAlwaysGranted) {
  auto r = permission_command();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "granted");
}

// A missing member is written as null and not left out, while an empty chat stays an empty text,
// so the two remain distinguishable. The comparison is on dumped text, so member order counts too.
TEST(Notify, TargetsAlwaysCarryBothMembers) {
  EXPECT_EQ(serialize_target({}).dump(), R"({"account":null,"chat":null})");
  EXPECT_EQ(serialize_target({"g:abc", "bob"}).dump(), R"({"account":"bob","chat":"g:abc"})");
  EXPECT_EQ(serialize_target({"", std::nullopt}).dump(), R"({"account":null,"chat":""})");
}

TEST(Notify, AClickIsTakenOnceAndANewerOneReplacesIt) {
  FakeHost host;
  host.add_window("main");
  // Holds only if no earlier test left a click untaken.
  EXPECT_EQ(take(), nullptr);
  on_click(host, {"first", std::nullopt});
  on_click(host, {"second", "bob"});
  // The replaced click still showed the window and emitted its event; only its target is lost.
  EXPECT_EQ(host.shown_main(), 2);
  auto emitted = host.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  for (const auto& e : emitted) {
    EXPECT_EQ(e.label, "main");
    EXPECT_EQ(e.event, "corvane://notify-click");
    // The event carries no target. It only announces that one is waiting, and the receiver has to
    // fetch it with `take`.
    EXPECT_EQ(e.payload, nullptr);
  }
  EXPECT_EQ(take(), (app::Json{{"chat", "second"}, {"account", "bob"}}));
  EXPECT_EQ(take(), nullptr);
}

TEST(Notify, BodiesAreEscapedOnlyForMarkup) {
  // Each input character must be escaped exactly once. If `<` were replaced before `&`, it would
  // become `&lt;` and then `&amp;lt;`. Bytes of multi-byte characters pass through unchanged.
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"a & b <i>c</i>", true, "a &amp; b &lt;i&gt;c&lt;/i&gt;"},
      {"&amp;", true, "&amp;amp;"},  // an entity in the text stays text
      {"a & b <i>c</i>", false, "a & b <i>c</i>"},
      {"", true, ""},
      {"caf\xc3\xa9 <3", true, "caf\xc3\xa9 &lt;3"},
  };
  for (const auto& [in, markup, out] : cases) {
    EXPECT_EQ(detail::prepare_body(in, markup), out) << in << " markup " << markup;
  }
}

TEST(Notify, ChannelEnds) {
  auto channel = std::make_shared<detail::Channel>();
  {
    // The inner scope destroys the sender while the channel lives on, which is what turns
    // `sender_alive` false.
    detail::Sender sender(channel);
    EXPECT_TRUE(sender.send({"a", "", {}, false}));
    EXPECT_TRUE(sender.send({"b", "", {}, false}));
    EXPECT_TRUE(channel->sender_alive());
  }
  EXPECT_FALSE(channel->sender_alive());
  // Order is kept, and what was queued before the sender went is still taken.
  EXPECT_EQ(channel->try_take()->title, "a");
  EXPECT_EQ(channel->try_take()->title, "b");
  EXPECT_FALSE(channel->try_take().has_value());

  auto other = std::make_shared<detail::Channel>();
  detail::Sender sender(other);
  other->close_receiver();
  // With the receiver closed, a send is refused instead of queued for nobody.
  EXPECT_FALSE(sender.send({"c", "", {}, false}));
}

// A burst waits as one request per chat, in the order each chat first came, the newest texts
// and the count of all its messages; news without a chat keeps one request each.
TEST(Notify, ChannelFoldsAChatsWaitingRequests) {
  detail::Channel channel;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(channel.push({"a" + n, "body a" + n, {"a", std::nullopt}, i % 2 == 0}));
    // Only the first two rounds add the others, so the pushes begin a0, b0, news0, a1, b1, news1.
    // Folding moves no chat back: a keeps its first place even though its newest text comes last.
    if (i < 2) {
      ASSERT_TRUE(channel.push({"b" + n, "body b" + n, {"b", std::nullopt}, false}));
      ASSERT_TRUE(channel.push({"news" + n, "", {std::nullopt, "acc"}, false}));
    }
  }
  // The account is part of what identifies a chat, so this doesn't join the 3000 messages waiting
  // for a without an account.
  ASSERT_TRUE(channel.push({"a on x", "", {"a", "x"}, false}));

  struct Expected {
    const char* title;
    const char* body;
    std::uint64_t count;
    bool silent;
  };
  // The last round has i = 2999, which is odd, so the newest message of a isn't silent and neither
  // is the folded request.
  const Expected expected[] = {
      {"a2999", "body a2999", 3000, false},
      {"b1", "body b1", 2, false},
      {"news0", "", 1, false},
      {"news1", "", 1, false},
      {"a on x", "", 1, false},
  };
  for (const auto& e : expected) {
    auto r = channel.try_take();
    ASSERT_TRUE(r.has_value()) << e.title;
    EXPECT_EQ(r->title, e.title);
    EXPECT_EQ(r->body, e.body) << e.title;
    EXPECT_EQ(r->count, e.count) << e.title;
    EXPECT_EQ(r->silent, e.silent) << e.title;
  }
  // 3000 + 2 + 2 + 1 = 3005 pushes have left just five requests.
  EXPECT_FALSE(channel.try_take().has_value());

  // Once taken (its "Notify" in flight), a chat's next message waits as a new request.
  ASSERT_TRUE(channel.push({"a again", "", {"a", std::nullopt}, false}));
  ASSERT_TRUE(channel.push({"a and again", "", {"a", std::nullopt}, false}));
  auto r = channel.try_take();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->title, "a and again");
  // The count restarts at the take: 2, not 3002.
  EXPECT_EQ(r->count, 2u);
}

// ---- launch links --------------------------------------------------------------------------

TEST(DeepLink, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<NotifyTarget> clicked;  // none: no click, false returned
  };
  // After the link's fixed word only the end, one slash or a `?` may follow. The query is split at
  // `&`, then each piece at its first `=`, so `a=b` survives as a value. Values are
  // percent-decoded and must then be valid UTF-8: `%c0%af` has good hex digits but still fails.
  // One bad escape discards that whole link, and the search goes on with the next argument.
  const Case cases[] = {
      {"escaped chat", {"corvane://notification?chat=g%3Aabc"}, NotifyTarget{"g:abc", {}}},
      {"slash, account, last chat wins",
       {"corvane://notification/?account=bob&chat=x&chat=y"},
       NotifyTarget{"y", "bob"}},
      {"bare link", {"corvane://notification"}, NotifyTarget{}},
      {"bare link with slash", {"corvane://notification/"}, NotifyTarget{}},
      {"longer scheme word", {"corvane://notifications"}, std::nullopt},
      {"fragment", {"corvane://notification#x"}, std::nullopt},
      {"two slashes", {"corvane://notification//?chat=x"}, std::nullopt},
      {"bad escape skipped, later link used",
       {"corvane://notification?chat=%zz", "corvane://notification?chat=ok"},
       NotifyTarget{"ok", {}}},
      {"escape cut short", {"corvane://notification?chat=%4"}, std::nullopt},
      {"lone percent", {"corvane://notification?chat=%"}, std::nullopt},
      {"bad escape in an ignored key still abandons",
       {"corvane://notification?x=%g0&chat=a"},
       std::nullopt},
      {"invalid UTF-8", {"corvane://notification?chat=%ff"}, std::nullopt},
      {"overlong UTF-8", {"corvane://notification?chat=%c0%af"}, std::nullopt},
      {"surrogate in UTF-8", {"corvane://notification?chat=%ed%a0%80"}, std::nullopt},
      {"valid UTF-8, either case hex",
       {"corvane://notification?chat=%C3%a9"},
       NotifyTarget{"\xc3\xa9", {}}},
      {"plus stays plus", {"corvane://notification?chat=a+b"}, NotifyTarget{"a+b", {}}},
      {"empty value is the empty text", {"corvane://notification?chat="}, NotifyTarget{"", {}}},
      {"key without =", {"corvane://notification?chat"}, NotifyTarget{"", {}}},
      {"key case matters", {"corvane://notification?Chat=x"}, NotifyTarget{}},
      {"escaped key is not decoded", {"corvane://notification?ch%61t=x"}, NotifyTarget{}},
      {"empty pieces skipped", {"corvane://notification?&&chat=x&"}, NotifyTarget{"x", {}}},
      {"value keeps later =", {"corvane://notification?chat=a=b"}, NotifyTarget{"a=b", {}}},
      {"first link wins",
       {"corvane", "corvane://notification?chat=1", "corvane://notification?chat=2"},
       NotifyTarget{"1", {}}},
      {"no link", {"corvane", "--foo", "https://example.invalid/"}, std::nullopt},
      {"no arguments", {}, std::nullopt},
      {"prefix not at the start", {"x corvane://notification?chat=a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new host starts the window and event counts at zero for each case. The pending click isn't
    // part of it, so it is emptied separately.
    FakeHost host;
    host.add_window("main");
    (void)take();
    bool found = parse_deep_link(host, c.args);
    EXPECT_EQ(found, c.clicked.has_value()) << c.name;
    if (c.clicked) {
      // An accepted link behaves like a click on a notification: same stored target, one window
      // shown, one event.
      EXPECT_EQ(take(), serialize_target(*c.clicked)) << c.name;
      EXPECT_EQ(host.shown_main(), 1) << c.name;
      ASSERT_EQ(host.emitted().size(), 1u) << c.name;
      EXPECT_EQ(host.emitted()[0].event, "corvane://notify-click") << c.name;
    } else {
      // A rejected link must leave no trace: nothing stored, shown or emitted.
      EXPECT_EQ(take(), nullptr) << c.name;
      EXPECT_EQ(host.shown_main(), 0) << c.name;
      EXPECT_TRUE(host.emitted().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::shell::notify
