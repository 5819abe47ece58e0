/*
 * Replays short sequences of call signals against one chat's entry in a map of ongoing calls and,
 * after each step, compares both the returned flag and the whole record. The steps of a case share
 * one map, so a row starts from what the rows above it left, while a new case starts from an empty
 * map. The record is compared as the line describe makes of it, so the expected strings must
 * follow that format to the space. Time is a plain argument, so no clock is involved.
 */
#include "core/client/calls/incoming.h"
#include "tests/core/client/calls/ids.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane::client::calls {
namespace {

using test::call_of;
using test::key_of;

// The chat's record in one line: "call 5 since 100 last 200 | a:a1,a2 b:b1", or "none".
std::string describe(const std::map<std::string, OngoingCall>& ongoing) {
  const auto it = ongoing.find("g:x");
  if (it == ongoing.end()) return "none";
  const OngoingCall& r = it->second;
  std::ostringstream out;
  // The first byte stands for the whole call ID because call_of fills an ID with one value; the
  // cast prints it as a number, where a bare uint8_t would come out as a character.
  out << "call " << int(r.call.bytes[0]) << " since " << r.since << " last " << r.last << " |";
  for (const auto& [who, devices] : r.participants) {
    out << " " << who << ":";
    bool first = true;
    for (const PeerKey& d : devices) {
      out << (first ? "" : ",") << who << int(d[0]);
      first = false;
    }
  }
  return out.str();
}

TEST(UpdateCallMaps, KeepsTheCallGoingOnInAGroupChat) {
  // The same now goes into each step, so last reads 100000 throughout, even for a ring sent at now
  // - 10, whose own time shows in since as 99990.
  const std::uint64_t now = 100'000;
  struct Step {
    std::string from;
    std::uint8_t device;
    std::uint8_t call;
    const char* op;
    std::uint64_t ts;
    // False also for a signal that fits the call but adds nothing, such as the second accept of
    // b1.
    bool changed;
    std::string after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // One second past the limit: 21,600 seconds are 6 hours, so a ring at 100000 - 21600 = 78400
  // still makes a record and one at 78399 doesn't. Hang-ups aren't held to this limit: a stale one
  // still takes a1 out of the call.
  const std::uint64_t stale = now - 21'601;
  const Case cases[] = {
      {"a ring makes the record with the earlier of now and the ring's time",
       {{"a", 1, 5, "ring", now - 10, true, "call 5 since 99990 last 100000 | a:a1"},
        {"b", 1, 5, "accept", now + 50, true, "call 5 since 99990 last 100000 | a:a1 b:b1"},
        {"b", 1, 5, "accept", now, false, "call 5 since 99990 last 100000 | a:a1 b:b1"},
        {"b", 2, 5, "accept", now, true, "call 5 since 99990 last 100000 | a:a1 b:b1,b2"}}},
      {"a ring from the future starts now",
       {{"a", 1, 5, "ring", now + 500, true, "call 5 since 100000 last 100000 | a:a1"}}},
      {"signals older than 6 hours make nothing",
       {{"a", 1, 5, "ring", stale, false, "none"},
        {"a", 1, 5, "accept", stale, false, "none"},
        {"a", 1, 5, "ring", now - 21'600, true, "call 5 since 78400 last 100000 | a:a1"}}},
      {"a smaller call replaces the record, a larger one doesn't",
       {{"a", 1, 5, "ring", now, true, "call 5 since 100000 last 100000 | a:a1"},
        {"b", 1, 7, "ring", now, false, "call 5 since 100000 last 100000 | a:a1"},
        {"b", 1, 7, "accept", now, false, "call 5 since 100000 last 100000 | a:a1"},
        {"b", 1, 3, "accept", now, false, "call 5 since 100000 last 100000 | a:a1"},
        {"b", 1, 3, "ring", now - 5, true, "call 3 since 99995 last 100000 | b:b1"}}},
      {"hang-ups take devices out and the last one the record",
       {{"a", 1, 5, "ring", now, true, "call 5 since 100000 last 100000 | a:a1"},
        {"b", 1, 5, "accept", now, true, "call 5 since 100000 last 100000 | a:a1 b:b1"},
        {"b", 2, 5, "hangup", stale, false, "call 5 since 100000 last 100000 | a:a1 b:b1"},
        {"b", 1, 7, "hangup", now, false, "call 5 since 100000 last 100000 | a:a1 b:b1"},
        {"c", 1, 5, "hangup", now, false, "call 5 since 100000 last 100000 | a:a1 b:b1"},
        {"a", 1, 5, "hangup", stale, true, "call 5 since 100000 last 100000 | b:b1"},
        {"b", 1, 5, "hangup", now, true, "none"}}},
      {"a state only keeps a participant's call alive",
       {{"a", 1, 5, "ring", now - 100, true, "call 5 since 99900 last 100000 | a:a1"},
        {"a", 1, 5, "state", now, false, "call 5 since 99900 last 100000 | a:a1"},
        {"a", 1, 5, "sdp", now, false, "call 5 since 99900 last 100000 | a:a1"},
        {"a", 1, 5, "decline", now, false, "call 5 since 99900 last 100000 | a:a1"}}},
      {"hang-ups and states of an unknown call change nothing",
       {{"a", 1, 5, "hangup", now, false, "none"}, {"a", 1, 5, "state", now, false, "none"}}},
  };
  for (const Case& c : cases) {
    std::map<std::string, OngoingCall> ongoing;
    for (const Step& s : c.steps) {
      const bool changed = update_call_maps(ongoing, "g:x", s.from, key_of(s.device),
                                            call_of(s.call), s.op, s.ts, now);
      EXPECT_EQ(changed, s.changed) << c.name << ", " << s.from << " " << s.op;
      EXPECT_EQ(describe(ongoing), s.after) << c.name << ", " << s.from << " " << s.op;
    }
    // describe looks at g:x alone, so the size is what would show an entry made under another key.
    EXPECT_EQ(ongoing.size(), describe(ongoing) == "none" ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace corvane::client::calls
