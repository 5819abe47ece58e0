/*
 * Checks call signals from both ends: builders write a JSON content in one fixed form, and
 * checked_signal, addressee and signal_data read such a content after it has been parsed from
 * text. The receiver's tables hold JSON text with marks for byte fields, which wire expands, and
 * outcome folds a result, a dropped signal and an error into one string. Builder tests compare
 * whole texts once the time, which varies from run to run, has been replaced. The remaining tests
 * cover telling offers and engine output apart and the order and freshness of call IDs.
 */
#include "core/client/calls/signals.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <set>

#include "core/platform/clock.h"
#include "tests/core/client/calls/ids.h"
#include "tests/support/error_of.h"

namespace corvane::client::calls {
namespace {

using json::JsonValue;
using test::error_of;

using test::call_of;
using test::key_of;

// A content as a receiver gets it: JSON text, parsed. "$N" stands for the base64url text of N
// bytes 0x01 (so "$16" is a well-formed call ID and "$32" a device key), "$dev" for key_of(0x0d).
JsonValue wire(std::string text) {
  // Replaces each occurrence of a mark. The search starts over from the beginning every time, and
  // still ends, because base64url text has no dollar sign and so can't bring a mark back.
  const auto put = [&](const std::string& mark, const Bytes& bytes) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, mark.size(), json::base64url(bytes));
  };
  put("$dev", Bytes(32, 0x0d));
  // The sizes lie on and next to the two valid lengths, 16 for a call ID and 32 for a device key,
  // so a table can be one byte off on either side. All these marks have two digits, so none is the
  // beginning of another and their order doesn't matter.
  for (int n : {33, 32, 31, 17, 16, 15}) put("$" + std::to_string(n), Bytes(n, 0x01));
  return json::parse(text);
}

// The outcome of the receiver's checks in one line: the error, "ignored", or op@ts.
std::string outcome(const JsonValue& content, const PeerKey& sender, const PeerKey& own) {
  std::string out;
  const std::string error = error_of([&] {
    // An empty optional means the signal is dropped without an error, which is how own echoes and
    // unknown ops come out.
    const std::optional<ReceivedSignal> s = checked_signal(content, sender, own);
    out = s ? s->op + "@" + std::to_string(s->ts) : "ignored";
  });
  return error.empty() ? out : error;
}

// The order shows in the rows with two faults. A 15-byte call without an op reports the call's
// size, so the call is checked before the op; an own echo with a 17-byte call or without an op
// reports that error, so the sender is compared after both. An unknown op with a bad call likewise
// fails on the call.
TEST(CheckedSignal, RunsTheChecksInOrder) {
  const PeerKey own = key_of(0xaa);
  const PeerKey other = key_of(0xbb);
  struct Case {
    const char* name;
    std::string content;
    PeerKey sender;
    std::string expected;
  };
  // Stands for a call that can't be read as bytes at all: absent, of another JSON type, not
  // base64url, or looked for in something that isn't an object. An empty text does decode, to zero
  // bytes, and so gets the size error instead.
  const std::string no_call = "missing byte field \"call\"";
  const std::string bad_size = "a call ID is 16 bytes";
  const std::string no_op = "missing text field \"op\"";
  // The time is treated more leniently than call and op: a missing or negative ts, or one of
  // another type, reads as 0 and the signal is still accepted.
  const Case cases[] = {
      {"ring", R"({"t":"call","ts":1700000000,"call":"$16","op":"ring","media":["audio"]})", other,
       "ring@1700000000"},
      {"sdp", R"({"t":"call","ts":5,"call":"$16","op":"sdp","to":"x","dev":"$dev","data":"{}"})",
       other, "sdp@5"},
      {"15-byte call", R"({"t":"call","ts":1,"call":"$15","op":"ring"})", other, bad_size},
      {"17-byte call", R"({"t":"call","ts":1,"call":"$17","op":"ring"})", other, bad_size},
      {"empty call", R"({"t":"call","ts":1,"call":"","op":"ring"})", other, bad_size},
      {"missing call", R"({"t":"call","ts":1,"op":"ring"})", other, no_call},
      {"call a number", R"({"t":"call","ts":1,"call":16,"op":"ring"})", other, no_call},
      {"call not base64url", R"({"t":"call","ts":1,"call":"!!not+bytes/","op":"ring"})", other,
       no_call},
      {"call an array of bytes", R"({"t":"call","ts":1,"call":[1,2,3],"op":"ring"})", other,
       no_call},
      {"not an object", R"(["call","$16","ring"])", other, no_call},
      {"missing op", R"({"t":"call","ts":1,"call":"$16"})", other, no_op},
      {"op a number", R"({"t":"call","ts":1,"call":"$16","op":1})", other, no_op},
      {"op null", R"({"t":"call","ts":1,"call":"$16","op":null})", other, no_op},
      {"bad call before missing op", R"({"t":"call","ts":1,"call":"$15"})", other, bad_size},
      {"missing ts", R"({"t":"call","call":"$16","op":"ring"})", other, "ring@0"},
      {"negative ts", R"({"t":"call","ts":-5,"call":"$16","op":"hangup"})", other, "hangup@0"},
      {"ts as text", R"({"t":"call","ts":"12","call":"$16","op":"accept"})", other, "accept@0"},
      {"ts a bool", R"({"t":"call","ts":true,"call":"$16","op":"decline"})", other, "decline@0"},
      {"own echo", R"({"t":"call","ts":1,"call":"$16","op":"ring"})", own, "ignored"},
      {"own echo is still checked first", R"({"t":"call","ts":1,"call":"$17","op":"ring"})", own,
       bad_size},
      {"own echo without op", R"({"t":"call","ts":1,"call":"$16"})", own, no_op},
      {"unknown op", R"({"t":"call","ts":1,"call":"$16","op":"dance"})", other, "ignored"},
      {"a call state is not an op", R"({"t":"call","ts":1,"call":"$16","op":"ringing"})", other,
       "ignored"},
      {"ops are case-sensitive", R"({"t":"call","ts":1,"call":"$16","op":"Ring"})", other,
       "ignored"},
      {"unknown op with a bad call", R"({"t":"call","ts":1,"call":"$15","op":"dance"})", other,
       bad_size},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(wire(c.content), c.sender, own), c.expected) << c.name;
}

TEST(CheckedSignal, KeepsTheCallIdAndTheContent) {
  CallId call;
  // Sixteen different bytes, 0xf0 to 0xff, so a swapped or shifted byte would show, which an ID
  // from call_of would hide.
  std::iota(call.bytes.begin(), call.bytes.end(), std::uint8_t{0xf0});
  JsonValue content = JsonValue::object();
  content.set("t", "call");
  content.set("ts", 42);
  content.set("call", json::base64url(call.bytes));  // as text, the way it arrives
  content.set("op", "state");
  content.set("muted", true);
  // Sender and own key must differ here, or the signal would be dropped as an own echo and the
  // assertion below would fail.
  const std::optional<ReceivedSignal> s = checked_signal(content, key_of(1), key_of(2));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->call, call);
  EXPECT_EQ(s->content, content);
}

// The corrected clock is set off the system clock, so a builder that read the bare clock
// would show.
class SignalBuilders : public ::testing::Test {
 protected:
  // One day in seconds, far more than a test takes, so a time from the bare clock would fall well
  // below the range the tests accept.
  void SetUp() override { platform::set_clock_offset(86'400); }
  // The offset outlives the fixture, so it has to go back to 0 or later tests in the same process
  // would run a day ahead.
  void TearDown() override { platform::set_clock_offset(0); }
};

TEST_F(SignalBuilders, WriteTheCanonicalForm) {
  // Counting bytes, 0x00 to 0x0f here and 0x20 to 0x3f for the device, give texts in which each
  // position matters. They are 22 and 43 characters long, without padding.
  CallId call;
  std::iota(call.bytes.begin(), call.bytes.end(), std::uint8_t{0});
  PeerKey dev;
  std::iota(dev.begin(), dev.end(), std::uint8_t{0x20});
  const std::string c = R"("call":"AAECAwQFBgcICQoLDA0ODw")";
  const std::string d = R"("dev":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8")";
  // In these raw literals \r and \n are a backslash and a letter, not control characters. As a
  // member of the signal the text is escaped once more: each quote gains a backslash and each
  // backslash doubles, which gives data_text.
  const std::string data = R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})";
  const std::string data_text =
      R"("{\"type\":\"offer\",\"sdp\":\"v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n\"}")";
  struct Case {
    const char* op;
    std::function<JsonValue()> build;
    std::string expected;  // with the time written as 1
  };
  // The expected texts have their members in order of name, so data stands before dev and to
  // before ts. A builder with a new member needs it placed by that order here.
  const Case cases[] = {
      {"ring", [&] { return ring_signal(call); },
       "{" + c + R"(,"media":["audio"],"op":"ring","t":"call","ts":1})"},
      {"accept", [&] { return accept_signal(call); },
       "{" + c + R"(,"op":"accept","t":"call","ts":1})"},
      {"decline", [&] { return decline_signal(call); },
       "{" + c + R"(,"op":"decline","t":"call","ts":1})"},
      {"hangup", [&] { return hangup_signal(call); },
       "{" + c + R"(,"op":"hangup","t":"call","ts":1})"},
      {"state muted", [&] { return state_signal(call, true); },
       "{" + c + R"(,"muted":true,"op":"state","t":"call","ts":1})"},
      {"state unmuted", [&] { return state_signal(call, false); },
       "{" + c + R"(,"muted":false,"op":"state","t":"call","ts":1})"},
      {"sdp", [&] { return sdp_signal(call, "id-of-bob", dev, data); },
       "{" + c + ",\"data\":" + data_text + "," + d +
           R"(,"op":"sdp","t":"call","to":"id-of-bob","ts":1})"},
      {"ice", [&] { return ice_signal(call, "id-of-bob", dev, "{}"); },
       "{" + c + R"(,"data":"{}",)" + d + R"(,"op":"ice","t":"call","to":"id-of-bob","ts":1})"},
  };
  for (const Case& k : cases) {
    // The time can't be known in advance, so the builder runs between two readings of the clock
    // and its ts must lie between them, both ends included. A second that passes meanwhile
    // therefore does no harm.
    const std::uint64_t before = platform::now();
    JsonValue signal = k.build();
    const std::uint64_t after = platform::now();
    const JsonValue* ts = json::get(signal, "ts");
    // Has to be an assertion that stops the test, since the next lines dereference both the member
    // and its integer.
    ASSERT_TRUE(ts && ts->as_int()) << k.op;
    EXPECT_GE(static_cast<std::uint64_t>(*ts->as_int()), before) << k.op;
    EXPECT_LE(static_cast<std::uint64_t>(*ts->as_int()), after) << k.op;
    // Overwrites the checked time, so the rest of the text can be compared as a whole.
    signal.set("ts", 1);
    EXPECT_EQ(json::to_text(signal), k.expected) << k.op;
  }
}

// What one device builds, the next one reads back: the same call, op and time, the same
// addressee, and the engine's text byte for byte.
TEST_F(SignalBuilders, ReadBackOnTheOtherSide) {
  const CallId call = new_call_id();
  const PeerKey dev = key_of(0x5c);
  // Besides quotes and escaped line ends the text holds an em dash as its three UTF-8 bytes, so a
  // writer or parser that altered text outside ASCII would show too.
  const std::string data = "{\"type\":\"answer\",\"sdp\":\"v=0\\r\\ns=\xE2\x80\x94\\r\\n\"}";
  const JsonValue signals[] = {ring_signal(call),
                               accept_signal(call),
                               decline_signal(call),
                               hangup_signal(call),
                               state_signal(call, true),
                               sdp_signal(call, "bob", dev, data),
                               ice_signal(call, "bob", dev, data)};
  for (const JsonValue& sent : signals) {
    const JsonValue received = json::parse(json::to_text(sent));
    const std::string op = json::get_text(received, "op");
    const std::optional<ReceivedSignal> s = checked_signal(received, key_of(1), key_of(2));
    ASSERT_TRUE(s) << op;
    EXPECT_EQ(s->call, call) << op;
    EXPECT_EQ(s->ts, json::get_uint(sent, "ts")) << op;
    // The other contents carry neither an addressee nor data, and signal_data reports missing data
    // as an error.
    if (op != "sdp" && op != "ice") continue;
    const Addressee to = addressee(received);
    EXPECT_EQ(to.to, "bob") << op;
    EXPECT_EQ(to.dev, dev) << op;
    EXPECT_EQ(signal_data(received), data) << op;
  }
}

TEST_F(SignalBuilders, ExtrasFollowInOrderAndNeverReplaceTheFixedMembers) {
  // The extras are given as b, then a, so sorting them by name would be noticed. The four fixed
  // members take places 0 to 3 and the extras 4 and 5.
  const JsonValue s = signal(call_of(1), "x", {{"b", JsonValue(1)}, {"a", JsonValue(2)}});
  const json::Object& members = *s.as_object();
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members[4].first, "b");
  EXPECT_EQ(members[5].first, "a");
  // A clash with a fixed name throws; it neither overwrites the value nor puts the name in twice.
  for (const char* fixed : {"t", "ts", "call", "op"})
    EXPECT_THROW(signal(call_of(1), "x", {{fixed, JsonValue(1)}}), Defect) << fixed;
}

TEST(Signals, OnlyTheRingIsKept) {
  EXPECT_FALSE(is_ephemeral("ring"));
  for (const char* op : {"accept", "decline", "hangup", "state", "sdp", "ice"})
    EXPECT_TRUE(is_ephemeral(op)) << op;
}

// There are three answers: true for the exact text offer, false for any other text in type, even
// an empty one, and nothing where type is missing, isn't text or the value isn't an object. The
// sdp member plays no part, so an offer without it still counts.
TEST(Signals, IsOffer) {
  struct Case {
    std::string description;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {R"({"type":"offer","sdp":"v=0"})", true},
      {R"({"type":"offer"})", true},
      {R"({"type":"answer","sdp":"v=0"})", false},
      {R"({"type":"pranswer"})", false},
      {R"({"type":"OFFER"})", false},
      {R"({"type":""})", false},
      {R"({"sdp":"v=0"})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"({"type":null})", std::nullopt},
      {R"({"type":["offer"]})", std::nullopt},
      {R"(["type","offer"])", std::nullopt},
      {R"("offer")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_offer(json::parse(c.description)), c.expected) << c.description;
}

// The answer is sdp when the text parses to an object whose own type and sdp members are both
// text. The other rows fall to ice, among them arrays, names that occur just in a nested object,
// and text that doesn't parse, so broken engine output gets an op here rather than an error.
TEST(Signals, EngineOutputOp) {
  struct Case {
    std::string text;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"type":"offer","sdp":"v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\n"})", "sdp"},
      {R"({"sdp":"v=0\r\n","type":"answer"})", "sdp"},
      {R"({"candidate":"candidate:1 1 udp 2122260223 192.0.2.1 54321 typ host","sdpMid":"0",)"
       R"("sdpMLineIndex":0,"usernameFragment":"abcd"})",
       "ice"},
      {R"({"candidate":"candidate:1 1 udp 2122260223 192.0.2.1 54321 typ host","sdpMid":null,)"
       R"("sdpMLineIndex":null,"usernameFragment":null})",
       "ice"},
      {R"({"candidate":"candidate:1 1 udp 1 \"sdp\" \"type\" typ host","sdpMid":"0"})", "ice"},
      // Searching the text for the quoted names would take this candidate for a description.
      {R"({"candidate":"candidate:1 1 udp 1 192.0.2.1 9 typ host","sdpMid":"sdp",)"
       R"("usernameFragment":"type"})",
       "ice"},
      {R"({"candidate":"c","url":{"type":"offer","sdp":"v=0"}})", "ice"},
      {R"(["type","sdp"])", "ice"},
      {R"({"type":"offer","sdp":1})", "ice"},
      {R"({"type":null,"sdp":"v=0"})", "ice"},
      {R"({"type":"offer"})", "ice"},
      {R"({"type":"offer","sdp":"v=0")", "ice"},                   // cut off: doesn't parse
      {R"({"type":"offer","sdp":"v=0","type":"answer"})", "ice"},  // a name twice doesn't parse
      {"", "ice"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_output_op(c.text), c.expected) << c.text;
}

// The members of the addressee are read independently: a bad dev leaves to in place and the other
// way round, and neither is an error. Data is stricter, as its absence or another type throws, but
// an empty text is valid data.
TEST(Signals, AddresseeAndData) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> to;
    std::optional<PeerKey> dev;
    std::string data;  // the text, or the error
  };
  const std::string no_data = "missing text field \"data\"";
  const Case cases[] = {
      {"complete", R"({"to":"bob","dev":"$dev","data":"{}"})", "bob", key_of(0x0d), "{}"},
      {"empty data", R"({"to":"bob","dev":"$dev","data":""})", "bob", key_of(0x0d), ""},
      {"31-byte dev", R"({"to":"bob","dev":"$31","data":"{}"})", "bob", std::nullopt, "{}"},
      {"33-byte dev", R"({"to":"bob","dev":"$33","data":"{}"})", "bob", std::nullopt, "{}"},
      {"16-byte dev", R"({"to":"bob","dev":"$16","data":"{}"})", "bob", std::nullopt, "{}"},
      {"dev not base64url", R"({"to":"bob","dev":"**","data":"{}"})", "bob", std::nullopt, "{}"},
      {"dev a number", R"({"to":"bob","dev":32,"data":"{}"})", "bob", std::nullopt, "{}"},
      {"no dev", R"({"to":"bob","data":"{}"})", "bob", std::nullopt, "{}"},
      {"to not text", R"({"to":["bob"],"dev":"$dev","data":"{}"})", std::nullopt, key_of(0x0d),
       "{}"},
      {"no to", R"({"dev":"$32","data":"{}"})", std::nullopt, key_of(0x01), "{}"},
      {"no data", R"({"to":"bob","dev":"$dev"})", "bob", key_of(0x0d), no_data},
      {"data parsed instead of text", R"({"to":"bob","dev":"$dev","data":{"type":"offer"}})", "bob",
       key_of(0x0d), no_data},
  };
  for (const Case& c : cases) {
    const JsonValue content = wire(c.content);
    const Addressee a = addressee(content);
    EXPECT_EQ(a.to, c.to) << c.name;
    EXPECT_EQ(a.dev, c.dev) << c.name;
    std::string data;
    // Runs after the addressee has been checked, so the rows without usable data also show that
    // addressee doesn't depend on it.
    const std::string error = error_of([&] { data = signal_data(content); });
    EXPECT_EQ(error.empty() ? data : error, c.data) << c.name;
  }
}

TEST(CallIds, CompareAsUnsignedBigEndianNumbers) {
  // Sets just the bytes named by position. The rows rely on a new CallId being all zero: with({})
  // has to be smaller than an ID whose last byte is 1.
  const auto with = [](std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
    CallId id;
    for (auto [at, b] : bytes) id.bytes[at] = b;
    return id;
  };
  struct Case {
    const char* name;
    CallId smaller, larger;
  };
  // In the second row 0x80 is 128 and must exceed 0x7f, 127, though as a signed byte it would be
  // -128. In the third, 00 ff ... ff is smaller than 01 00 ... 00, which a comparison from the
  // last byte would turn round. The fourth differs on both sides of the middle: 0x10 against 0x11
  // at byte 7 decides, and the 0xff at byte 8 no longer counts.
  const Case cases[] = {
      {"last byte", with({}), with({{15, 1}})},
      {"a high bit is large, not negative", with({{0, 0x7f}}), with({{0, 0x80}})},
      {"the first byte weighs most", with({{1, 0xff}, {15, 0xff}}), with({{0, 0x01}})},
      {"middle bytes", with({{0, 9}, {7, 0x10}, {8, 0xff}}), with({{0, 9}, {7, 0x11}})},
      {"all ones is the largest", call_of(0xfe), call_of(0xff)},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.smaller, c.larger) << c.name;
    EXPECT_GT(c.larger, c.smaller) << c.name;
    EXPECT_NE(c.smaller, c.larger) << c.name;
  }
  EXPECT_EQ(with({{3, 7}}), with({{3, 7}}));
}

TEST(CallIds, AreFresh) {
  // A set drops duplicates, so its size stays at 64 only if no two of the new IDs are equal.
  std::set<CallId> ids;
  for (int i = 0; i < 64; ++i) ids.insert(new_call_id());
  EXPECT_EQ(ids.size(), 64u);
}

}  // namespace
}  // namespace corvane::client::calls
