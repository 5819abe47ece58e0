/*
 * Pins the JSON text that session descriptions and ICE candidates travel as, character for
 * character, and checks that parsing that text gives back an equal value. Input that is malformed,
 * mistyped or out of range has to throw Error instead of yielding a partly filled value. The ICE
 * user fragment is tested apart from this, since it is read from raw SDP lines and not from JSON.
 */
#include "core/calls/engine/json_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace corvane::calls::engine {
namespace {

TEST(DescriptionJson, WritesTypeThenSdpAndReadsItBack) {
  const ::rtc::DescriptionInit offer{::rtc::SdpType::offer, "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"};
  const std::string text = description_json(offer);
  // In the raw string \r\n is four literal characters, while the offer holds a real CR and LF, so
  // the writer has to escape them.
  EXPECT_EQ(text, R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"})");
  EXPECT_EQ(parse_description(text), offer);

  // An answer whose SDP mentions the word is still an answer: the type decides.
  const ::rtc::DescriptionInit answer{::rtc::SdpType::answer, "v=0\r\ns=\"offer\"\r\n"};
  EXPECT_EQ(parse_description(description_json(answer)).type, ::rtc::SdpType::answer);
  // The members come in the other order here, so the parser must find them by name.
  EXPECT_EQ(parse_description(R"({"sdp":"x","type":"answer"})").type, ::rtc::SdpType::answer);
}

TEST(DescriptionJson, RefusesWhatIsNoDescriptionOfACall) {
  // pranswer and rollback are valid WebRTC description types, yet they are refused here like
  // broken JSON.
  for (const char* text : {"", "[]", "{}", R"({"type":"offer"})", R"({"type":1,"sdp":"x"})",
                           R"({"type":"pranswer","sdp":"x"})", R"({"type":"rollback","sdp":""})",
                           R"({"type":"offer","sdp":null})"}) {
    EXPECT_THROW(parse_description(text), Error) << text;
  }
}

TEST(CandidateJson, MembersInOrderNullsForWhatIsMissingAndUrlOnlyWhenKnown) {
  struct Case {
    ::rtc::CandidateInit candidate;
    std::string json;
  };
  // An unset url is left out, while the other unset members are written as null. 65535 is the
  // largest index accepted, and an empty candidate string has to survive the round trip.
  const std::vector<Case> cases = {
      {{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", "0", 0, "abcd", std::nullopt},
       R"({"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host","sdpMid":"0",)"
       R"("sdpMLineIndex":0,"usernameFragment":"abcd"})"},
      {{"candidate:2 1 udp 16777215 10.0.0.1 6000 typ relay raddr 0.0.0.0 rport 0", std::nullopt,
        std::nullopt, std::nullopt, "turn:127.0.0.1:3478?transport=udp"},
       R"({"candidate":"candidate:2 1 udp 16777215 10.0.0.1 6000 typ relay raddr 0.0.0.0 rport 0",)"
       R"("sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null,)"
       R"("url":"turn:127.0.0.1:3478?transport=udp"})"},
      {{"", "0", 65535, "u", std::nullopt},
       R"({"candidate":"","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":"u"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidate_json(c.candidate), c.json);
    EXPECT_EQ(parse_candidate(c.json), c.candidate) << c.json;
  }
}

TEST(CandidateJson, RefusesWrongTypesAndIndicesOutOfRange) {
  // -1 and 65536 lie just outside the range and must not wrap: cut to 16 bits, 65536 would pass as
  // index 0.
  for (const char* text :
       {"{}", "null", R"({"candidate":5})", R"({"candidate":"c","sdpMid":3})",
        R"({"candidate":"c","sdpMLineIndex":-1})", R"({"candidate":"c","sdpMLineIndex":65536})",
        R"({"candidate":"c","sdpMLineIndex":"0"})", R"({"candidate":"c","url":false})"}) {
    EXPECT_THROW(parse_candidate(text), Error) << text;
  }
}

TEST(IceUfrag, TheFirstLineOnly) {
  EXPECT_EQ(ice_ufrag("v=0\r\na=ice-ufrag:Ab12\r\na=ice-ufrag:zz\r\n"), "Ab12");
  EXPECT_EQ(ice_ufrag("a=ice-ufrag:last"), "last");
  // White space around the value is not part of it.
  EXPECT_EQ(ice_ufrag("a=ice-ufrag:abcd \r\n"), "abcd");
  EXPECT_EQ(ice_ufrag("v=0\na=ice-ufrag:\t xy\n"), "xy");
  // No ufrag line gives nullopt, which callers can tell from an empty value.
  EXPECT_EQ(ice_ufrag("v=0\na=ice-pwd:x\n"), std::nullopt);
  EXPECT_EQ(ice_ufrag(""), std::nullopt);
}

}  // namespace
}  // namespace corvane::calls::engine
