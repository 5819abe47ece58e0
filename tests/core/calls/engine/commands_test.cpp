// What the engine does with each command, seen from outside: events, connections, audio and
// the diagnostics log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/calls/engine/json_forms.h"
#include "core/calls/engine/peer.h"
#include "core/diag.h"
#include "test_call.h"

namespace corvane::calls::engine {
namespace {

using test::Link;
using test::Side;

// Lines of the diagnostics log that contain `text`.
std::size_t log_lines_with(const std::string& text) {
  const std::string dump = diag::dump();
  std::size_t count = 0;
  for (std::size_t at = dump.find(text); at != std::string::npos; at = dump.find(text, at + 1))
    ++count;
  return count;
}

// The SDP without its candidate lines, so that only trickled candidates can connect.
std::string without_candidates(const std::string& sdp) {
  std::string out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find("\r\n", at);
    end = end == std::string::npos ? sdp.size() : end + 2;
    const std::string line = sdp.substr(at, end - at);
    if (line.rfind("a=candidate:", 0) != 0 && line.rfind("a=end-of-candidates", 0) != 0)
      out += line;
    at = end;
  }
  return out;
}

std::string strip_candidates(const std::string& description_text) {
  ::rtc::DescriptionInit d = parse_description(description_text);
  d.sdp = without_candidates(d.sdp);
  return description_json(d);
}

// Waits until the engine has handled every command sent before: an offer for a device made up
// for the purpose comes after them, and the device is removed again.
bool settle(Side& side, const std::function<void()>& step = {}) {
  static std::uint8_t next = 0xe0;
  const PeerKey marker = test::key_of(next++);
  side.send(AddPeer{marker, true, 0});
  const bool done =
      test::wait_until([&] { return side.count(EventKind::local_description, marker) == 1; },
                       [&] {
                         if (step) step();
                         side.collect();
                       });
  side.send(RemovePeer{marker});
  return done;
}

// An answer counts as an answer because its type says so, even when its text holds the word
// "offer" in quotes: it is applied and not answered, and nothing is logged.
TEST(RemoteDescription, AnAnswerMentioningOfferIsNotAnswered) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"in the sdp",
       [](const std::string& text) {
         ::rtc::DescriptionInit d = parse_description(text);
         const std::size_t t = d.sdp.find("\r\nt=");
         const std::size_t after = d.sdp.find("\r\n", t + 2) + 2;
         d.sdp.insert(after, "a=x-note:\"offer\"\r\n");
         return description_json(d);
       }},
      {"beside the sdp",
       [](const std::string& text) {
         return text.substr(0, text.size() - 1) + R"(,"note":"offer"})";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diag::clear_for_tests();
    Side a(test::key_of(0x10), 3);
    Side b(test::key_of(0x20), 5);
    Link link(a, b, [&](Side& from, Side& to, const EngineEvent& e) {
      if (e.kind == EventKind::local_description && from.key == b.key) {
        const std::string changed = c.change(e.json);
        EXPECT_NE(changed.find("offer"), std::string::npos);
        to.send(RemoteDescription{from.key, changed});
        return;
      }
      Link::pass(from, to, e);
    });
    link.call();
    ASSERT_TRUE(link.connected());
    ASSERT_TRUE(settle(a, link.stepper()));
    EXPECT_EQ(a.count(EventKind::local_description, b.key), 1u) << "only the first offer";
    EXPECT_EQ(log_lines_with("call: remote description"), 0u) << diag::dump();
  }
}

// Candidates that arrive before the device's description are held and applied right after
// it. Here they are the only way to connect: no description carries a candidate and B's
// candidates never reach A, so B must check towards A's held ones.
TEST(RemoteCandidate, CandidatesBeforeTheDescriptionAreHeldThenApplied) {
  Side a(test::key_of(0x10), 3);
  Side b(test::key_of(0x20), 5);
  std::optional<std::string> held_offer;
  bool all_candidates_sent = false;
  Link link(a, b, [&](Side& from, Side& to, const EngineEvent& e) {
    if (from.key == a.key && e.kind == EventKind::local_description) {
      held_offer = strip_candidates(e.json);
    } else if (from.key == a.key && e.kind == EventKind::local_candidate) {
      to.send(RemoteCandidate{from.key, e.json});
      if (parse_candidate(e.json).candidate.empty()) all_candidates_sent = true;
    } else if (from.key == b.key && e.kind == EventKind::local_description) {
      to.send(RemoteDescription{from.key, strip_candidates(e.json)});
    }
    // The offer goes once every one of A's candidates has gone ahead of it.
    if (held_offer && all_candidates_sent) {
      b.send(RemoteDescription{a.key, *held_offer});
      held_offer.reset();
    }
  });
  link.call();
  EXPECT_TRUE(link.connected());
}

// A device that sends more candidates before its description than the transport would take
// loses the newest ones, not the engine's memory.
TEST(RemoteCandidate, HeldCandidatesAreBoundedDroppingTheNewest) {
  std::vector<::rtc::CandidateInit> held;
  for (std::size_t i = 0; i < max_held_candidates + 3; ++i) {
    const ::rtc::CandidateInit c{"candidate:" + std::to_string(i) + " 1 udp 1 127.0.0.1 9 typ host",
                                 "0", 0, "u", std::nullopt};
    EXPECT_EQ(hold_candidate(held, c), i < max_held_candidates) << "candidate " << i;
  }
  ASSERT_EQ(held.size(), max_held_candidates);
  EXPECT_EQ(held.front().candidate, "candidate:0 1 udp 1 127.0.0.1 9 typ host");
  EXPECT_EQ(held.back().candidate, "candidate:63 1 udp 1 127.0.0.1 9 typ host");
}

// Nor can a few huge candidates do it: one larger than a line the transport reads isn't held.
TEST(RemoteCandidate, OversizedCandidatesAreNotHeld) {
  struct Case {
    const char* name;
    ::rtc::CandidateInit candidate;
    bool held;
  };
  const std::string line = "candidate:1 1 udp 1 127.0.0.1 9 typ host";
  const std::string pad(max_held_candidate_size, 'x');
  const std::vector<Case> cases = {
      {"ordinary", {line, "0", 0, "u", std::nullopt}, true},
      {"long text", {line + pad, "0", 0, "u", std::nullopt}, false},
      {"long mid", {line, pad, 0, "u", std::nullopt}, false},
      {"long fragment", {line, "0", 0, pad, std::nullopt}, false},
      {"long url", {line, "0", 0, "u", pad}, false},
  };
  for (const Case& c : cases) {
    std::vector<::rtc::CandidateInit> held;
    EXPECT_EQ(hold_candidate(held, c.candidate), c.held) << c.name;
    EXPECT_EQ(held.size(), c.held ? 1u : 0u) << c.name;
  }
}

// What another device sends through the server is checked: a description that isn't one is
// logged and changes nothing, a bad candidate is dropped without a word, and commands for a
// device that is not a peer are dropped without a word.
TEST(RemoteDescription, WhatAnotherDeviceSendsIsCheckedBeforeUse) {
  diag::clear_for_tests();
  Side a(test::key_of(0x10), 3);
  const PeerKey b = test::key_of(0x20);
  const PeerKey stranger = test::key_of(0x30);
  a.send(AddPeer{b, true, 5});
  const std::vector<std::string> descriptions = {
      // Neighbours differ, so that the log doesn't merge two lines into one.
      "",
      "[]",
      R"({"type":"offer"})",
      "not json",
      R"({"type":"offer","sdp":7})",
      R"({"type":"pranswer","sdp":"v=0"})",
      R"({"type":"answer","sdp":"v=0\r\n"})",
  };
  for (const std::string& d : descriptions) a.send(RemoteDescription{b, d});
  for (const char* c : {"", "{}", R"({"candidate":1})", R"({"candidate":"c","sdpMLineIndex":-1})",
                        R"({"candidate":""})", R"({"candidate":"garbage","sdpMid":"0"})"})
    a.send(RemoteCandidate{b, c});
  a.send(RemoteDescription{stranger, R"({"type":"offer","sdp":"v=0"})"});
  a.send(RemoteCandidate{stranger, "{}"});
  a.send(SetSenderId{stranger, 1});
  a.send(RemovePeer{stranger});
  ASSERT_TRUE(settle(a));

  EXPECT_EQ(log_lines_with("call: remote description: "), descriptions.size()) << diag::dump();
  // The peer is still there, with its one offer.
  EXPECT_EQ(a.count(EventKind::local_description, b), 1u);
  EXPECT_EQ(a.count(EventKind::peer_closed, b), 0u);
  EXPECT_EQ(a.count(EventKind::peer_closed, stranger), 0u);
}

// A connection that can't be made (here a TURN server without credentials) leaves no peer and
// says so with PeerClosed; a later AddPeer for the device tries again.
TEST(AddPeer, AConnectionThatCantBeMadeIsClosedAtOnce) {
  diag::clear_for_tests();
  Side a(test::key_of(0x10), 3, {}, {IceServer{{"turn:127.0.0.1:3478"}, "", ""}});
  const PeerKey b = test::key_of(0x20);
  a.send(AddPeer{b, true, 5});
  a.send(AddPeer{b, true, 5});
  EXPECT_TRUE(test::wait_until([&] { return a.count(EventKind::peer_closed, b) == 2; },
                               [&] { a.collect(); }));
  EXPECT_EQ(a.count(EventKind::local_description, b), 0u);
  const std::string log = diag::dump();
  EXPECT_NE(log.find("call: peer: turn server without credentials"), std::string::npos) << log;
}

// A new epoch's key takes over on each side as its KeyUpdate arrives: while only the sender
// has it, the receiver can't read its frames.
TEST(KeyUpdate, BothSidesMoveToTheNewEpoch) {
  Side a(test::key_of(0x10), 3);
  Side b(test::key_of(0x20), 5);
  a.play(440);
  Link link(a, b);
  link.call();
  ASSERT_TRUE(link.connected());
  ASSERT_TRUE(link.wait([&] { return b.hears(440); }));

  std::vector<std::uint8_t> next(keys::base_key_size, 0x5a);
  a.send(KeyUpdate{3, 2, crypto::Secret(next)});
  EXPECT_TRUE(link.wait([&] { return b.hears_silence(); })) << "B has no key for epoch 2 yet";
  b.send(KeyUpdate{5, 2, crypto::Secret(next)});
  EXPECT_TRUE(link.wait([&] { return b.hears(440); })) << "both in epoch 2";
}

// Every frame must carry the SFrame sender ID the device is expected to have; SetSenderId
// changes which one that is, from the next packet on.
TEST(SetSenderId, SwitchesWhoseFramesAreAccepted) {
  Side a(test::key_of(0x10), 3);
  Side b(test::key_of(0x20), 5);
  a.play(440);
  Link link(a, b);
  a.send(AddPeer{b.key, true, b.sender});
  b.send(AddPeer{a.key, false, 7});  // not A's
  ASSERT_TRUE(link.connected());

  b.send(SetSenderId{a.key, 3});
  EXPECT_TRUE(link.wait([&] { return b.hears(440); })) << "A's frames as sender 3";
  b.send(SetSenderId{a.key, 9});
  EXPECT_TRUE(link.wait([&] { return b.hears_silence(); })) << "sender 3 refused";
  b.send(SetSenderId{a.key, 3});
  EXPECT_TRUE(link.wait([&] { return b.hears(440); })) << "sender 3 accepted again";
}

}  // namespace
}  // namespace corvane::calls::engine
