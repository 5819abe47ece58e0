/*
 * Exercises the SDP writer and reader and the ICE candidate lines they share. Descriptions built
 * from offer() are written and compared with fixed text, or read back and compared as a whole. The
 * reader is also run on peer_offer, a description in another stack's style, and on copies of it
 * with one piece swapped by replaced(), which serve as accepted variants or as malformed input.
 * Errors are mostly matched by a part of their text, so messages may carry extra detail. Each test
 * makes its own copies, and the shared fixture is constant.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace rtc {
namespace {

using test::error_of;

// Each byte is 9 more than the last, modulo 256: it starts A0, A9, B2, passes FA to 03 at index 11
// and ends at B7. The fingerprints in the expected offer and in peer_offer are written out from
// this sequence, so changing the formula breaks them.
Fingerprint counting_fingerprint() {
  Fingerprint fp;
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(i * 9 + 0xa0);
  return fp;
}

// A host candidate has no related address, so both trailing optionals stay empty; the two must be
// given or left out together.
Candidate host() {
  return {"1",          1,           2122260223, "192.168.1.20", 54321, CandidateType::host,
          std::nullopt, std::nullopt};
}
// The related address and port are those of host(), just as relay() below refers back to this
// candidate's address.
Candidate srflx() {
  return {"2", 1, 1686052607, "203.0.113.7", 61000, CandidateType::srflx, "192.168.1.20", 54321};
}
Candidate relay() {
  return {"3", 1, 41885439, "198.51.100.1", 3478, CandidateType::relay, "203.0.113.7", 61000};
}

// The fields not set here keep their defaults, which the expected text below makes visible: mid 0,
// payload type 111, actpass, sendrecv and trickle on. The ufrag of 4 characters and the password
// of 22 are the shortest allowed, so every test that starts from this offer also covers those
// lower limits.
SessionDescription offer() {
  SessionDescription d;
  d.type = SdpType::offer;
  d.session_id = 4611686018427387903;
  d.session_version = 2;
  d.ice_ufrag = "aB3+";
  d.ice_pwd = "0123456789abcdefABCD+/";
  d.fingerprint = counting_fingerprint();
  d.stream_id = "corvane-call";
  d.track_id = "corvane-audio";
  d.candidates = {host(), srflx(), relay()};
  return d;
}

// Exactly what goes to a peer, line for line; a stack reading it relies on every one.
TEST(RtcSdp, WritesTheOfferPeersExpect) {
  const std::string want =
      "v=0\r\n"
      "o=- 4611686018427387903 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:aB3+\r\n"
      "a=ice-pwd:0123456789abcdefABCD+/\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 A0:A9:B2:BB:C4:CD:D6:DF:E8:F1:FA:03:0C:15:1E:27:30:39:42:4B:54:"
      "5D:66:6F:78:81:8A:93:9C:A5:AE:B7\r\n"
      "a=setup:actpass\r\n"
      "a=mid:0\r\n"
      "a=msid:corvane-call corvane-audio\r\n"
      "a=sendrecv\r\n"
      "a=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "a=candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host\r\n"
      "a=candidate:2 1 udp 1686052607 203.0.113.7 61000 typ srflx raddr 192.168.1.20 rport "
      "54321\r\n"
      "a=candidate:3 1 udp 41885439 198.51.100.1 3478 typ relay raddr 203.0.113.7 rport 61000\r\n";
  EXPECT_EQ(write_sdp(offer()), want);
}

TEST(RtcSdp, WrittenDescriptionsReadBack) {
  struct Case {
    const char* name;
    SessionDescription d;
  };
  std::vector<Case> cases;
  cases.push_back({"offer with three candidates", offer()});
  {
    // An answer has to settle the role, so setup must move away from the actpass it inherits from
    // offer(), or the writer refuses it.
    SessionDescription d = offer();
    d.type = SdpType::answer;
    d.setup = SetupRole::active;
    d.candidates.clear();
    d.end_of_candidates = true;
    cases.push_back({"answer, active, gathering done", d});
  }
  {
    // An answer uses the payload type number the offerer chose, so a number other than the default
    // 111 has to survive the trip.
    SessionDescription d = offer();
    d.type = SdpType::answer;
    d.setup = SetupRole::passive;
    d.opus_payload_type = 109;
    d.direction = Direction::inactive;
    cases.push_back({"answer at the offerer's payload type", d});
  }
  {
    // An empty mid and an empty pair of msid parts stand for absent lines. The stream and track
    // ids are cleared together because a track id alone is refused as a malformed msid. The
    // session numbers use the full unsigned 64-bit range.
    SessionDescription d = offer();
    d.mid = "";
    d.stream_id = d.track_id = "";
    d.ice_trickle = false;
    d.session_id = d.session_version = UINT64_MAX;
    cases.push_back({"no mid, no msid, no trickle, largest session numbers", d});
  }
  {
    // Both credentials sit at their upper limit of 256 characters. The candidates are identical
    // copies, so this also shows that the reader keeps duplicates and their count.
    SessionDescription d = offer();
    d.ice_ufrag = std::string(256, 'u');
    d.ice_pwd = std::string(256, 'p');
    d.candidates.assign(max_candidates, host());
    cases.push_back({"longest credentials, most candidates", d});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = write_sdp(c.d);
    // The text does not say whether it is an offer or an answer, so the type is handed to the
    // reader separately. Comparing the whole structure catches a field that is written but not
    // read, or the reverse.
    EXPECT_EQ(read_sdp(text, c.d.type), c.d);
  }
}

// A description as another stack writes it: extra codecs, attributes we don't know,
// ssrc lines, a TCP candidate we can't use.
const std::string peer_offer =
    "v=0\r\n"
    "o=- 7614219274584779017 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE audio\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS stream\r\n"
    "m=audio 50000 UDP/TLS/RTP/SAVPF 109 0 8 126\r\n"
    "c=IN IP4 203.0.113.9\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:842163049 1 udp 1677729535 203.0.113.9 50000 typ srflx raddr 10.0.0.5 rport "
    "50000 generation 0 network-cost 999\r\n"
    "a=candidate:1510613869 1 tcp 1518280447 10.0.0.5 9 typ host tcptype active\r\n"
    "a=candidate:7 1 UDP 2122194687 2b2c1f3e-5a7d-4b1c-9d2e-0f1e2d3c4b5a.local 50001 typ host\r\n"
    "a=candidate:8 1 udp 2122194687 2001:db8::1 50002 typ host\r\n"
    "a=ice-ufrag:Xy7/\r\n"
    "a=ice-pwd:qwertyuiopasdfghjklzxc\r\n"
    "a=ice-options:trickle renomination\r\n"
    "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
    "a=fingerprint:SHA-256 a0:a9:b2:bb:c4:cd:d6:df:e8:f1:fa:03:0c:15:1e:27:30:39:42:4b:54:5d:66:"
    "6f:78:81:8a:93:9c:a5:ae:b7\r\n"
    "a=setup:actpass\r\n"
    "a=mid:audio\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=sendrecv\r\n"
    "a=msid:stream track\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:109 OPUS/48000/2\r\n"
    "a=fmtp:109 minptime=10;useinbandfec=1\r\n"
    "a=rtcp-fb:109 transport-cc\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\n"
    "a=ssrc:1001 cname:abc\r\n";

// Replaces the first occurrence only, and matches case, so "a=fingerprint:SHA-256" picks the
// second fingerprint line of peer_offer. A missing pattern throws: otherwise an edit to the
// fixture could leave a case running on unchanged text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture has no " + from);
  return text.replace(at, from.size(), to);
}

// Drops every carriage return, so the lines end in a bare line feed.
std::string lf_only(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

TEST(RtcSdp, ReadsWhatOtherStacksWrite) {
  const SessionDescription d = read_sdp(peer_offer, SdpType::offer);
  EXPECT_EQ(d.session_id, 7614219274584779017u);
  EXPECT_EQ(d.mid, "audio");
  // The number comes from the rtpmap that names opus, here spelled OPUS, so the codec name is
  // matched without regard to case.
  EXPECT_EQ(d.opus_payload_type, 109);
  EXPECT_EQ(d.ice_ufrag, "Xy7/");
  EXPECT_EQ(d.ice_pwd, "qwertyuiopasdfghjklzxc");
  EXPECT_TRUE(d.ice_trickle);
  // The fixture gives these bytes in lower-case hex under the name SHA-256, after a sha-1 line
  // that must be passed over; the result equals the bytes the writer puts out in upper case.
  EXPECT_EQ(d.fingerprint, counting_fingerprint());
  EXPECT_EQ(d.setup, SetupRole::actpass);
  EXPECT_EQ(d.stream_id, "stream");
  EXPECT_EQ(d.track_id, "track");
  // ASSERT, because the entries are indexed below.
  ASSERT_EQ(d.candidates.size(), 3u);  // the TCP one is dropped
  // The kept candidates stay in the order of the text. This one ends in "generation 0 network-cost
  // 999", extension pairs that are accepted and leave nothing in the result.
  EXPECT_EQ(d.candidates[0], (Candidate{"842163049", 1, 1677729535, "203.0.113.9", 50000,
                                        CandidateType::srflx, "10.0.0.5", 50000}));
  // An mDNS name and, below it, an IPv6 address are kept as the text given; reading a description
  // does not resolve them.
  EXPECT_EQ(d.candidates[1].address, "2b2c1f3e-5a7d-4b1c-9d2e-0f1e2d3c4b5a.local");
  EXPECT_EQ(d.candidates[2].address, "2001:db8::1");
  EXPECT_FALSE(d.end_of_candidates);
}

TEST(RtcSdp, PeerVariants) {
  // Moves the credentials out of the media section to session level, under other values so that
  // their origin shows. The added session-level setup is passive while the media section still
  // says actpass, so the result tells which of the two wins.
  const std::string session_level_credentials =
      replaced(replaced(peer_offer, "a=ice-ufrag:Xy7/\r\na=ice-pwd:qwertyuiopasdfghjklzxc\r\n", ""),
               "a=extmap-allow-mixed\r\n",
               "a=ice-ufrag:Sess\r\na=ice-pwd:sessionsessionsession1\r\na=setup:passive\r\n");
  struct Case {
    const char* name;
    std::string text;
    SdpType type;
    std::uint8_t payload_type;
    const char* ufrag;
    SetupRole setup;
  };
  // In the case with two opus mappings the m-line lists 0, 120, 109, while the rtpmap for 109
  // comes before the one for 120. The expected 120 therefore follows the m-line, not the order of
  // the rtpmaps, and payload type 0, left without an rtpmap, is skipped. The case without a last
  // line end cuts off the two bytes of the final CRLF.
  const Case cases[] = {
      {"line feeds only", lf_only(peer_offer), SdpType::offer, 109, "Xy7/", SetupRole::actpass},
      {"no line end after the last line", peer_offer.substr(0, peer_offer.size() - 2),
       SdpType::offer, 109, "Xy7/", SetupRole::actpass},
      {"credentials at session level, setup overridden in the media section",
       session_level_credentials, SdpType::offer, 109, "Sess", SetupRole::actpass},
      {"the first opus in the m-line's order wins",
       replaced(replaced(peer_offer, "109 0 8 126", "0 120 109"), "a=rtpmap:0 PCMU/8000",
                "a=rtpmap:120 opus/48000/2"),
       SdpType::offer, 120, "Xy7/", SetupRole::actpass},
      {"an answer that takes the active role",
       replaced(peer_offer, "a=setup:actpass", "a=setup:active"), SdpType::answer, 109, "Xy7/",
       SetupRole::active},
      {"a later offer that keeps its role",
       replaced(peer_offer, "a=setup:actpass", "a=setup:passive"), SdpType::offer, 109, "Xy7/",
       SetupRole::passive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A variant that is wrongly refused is recorded as a failure and the loop goes on to the
    // remaining ones, instead of the exception ending the test.
    try {
      const SessionDescription d = read_sdp(c.text, c.type);
      EXPECT_EQ(d.opus_payload_type, c.payload_type);
      EXPECT_EQ(d.ice_ufrag, c.ufrag);
      EXPECT_EQ(d.setup, c.setup);
      // None of the variants touches the candidate lines, so the same three must come through.
      EXPECT_EQ(d.candidates.size(), 3u);
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(RtcSdp, MalformedOrUnusableDescriptionsRefused) {
  const std::string& p = peer_offer;
  std::string many_candidates = p;
  // The fixture already has three usable candidates, so adding max_candidates more is sure to pass
  // the limit.
  for (std::size_t i = 0; i < max_candidates; ++i)
    many_candidates += "a=candidate:9 1 udp 1 10.0.0.1 1 typ host\r\n";
  std::string oversized = p;
  // Each filler line is 513 bytes with its CRLF, well under the limit of 1024 for a line, so the
  // total size is the limit that is broken.
  while (oversized.size() <= max_sdp_size)
    oversized += "a=x-filler:" + std::string(500, 'f') + "\r\n";
  struct Case {
    const char* name;
    std::string text;
    SdpType type;
    const char* error;  // a part of the error's text
  };
  // Each case changes one thing in a description that is otherwise accepted, so the expected error
  // has one cause. The NUL case gives the length 12 explicitly, as a string made from the bare
  // literal would stop at the NUL. "Xy-7" and the password with a blank have lengths within range,
  // so the character is what gets them refused. 18446744073709551616 is 2 to the 64th, the first
  // session id that does not fit.
  const Case cases[] = {
      {"empty", "", SdpType::offer, "empty description"},
      {"no v=0 first", p.substr(5), SdpType::offer, "no v=0 first"},
      {"version 1", replaced(p, "v=0", "v=1"), SdpType::offer, "no v=0 first"},
      {"a blank line", replaced(p, "s=-\r\n", "s=-\r\n\r\n"), SdpType::offer,
       "line 4: not <type>=<value>"},
      {"a line without =", replaced(p, "s=-", "s-"), SdpType::offer, "line 3: not <type>=<value>"},
      {"a NUL inside a line", replaced(p, "a=rtcp-mux", std::string("a=rtcp-mux\0x", 12)),
       SdpType::offer, "control character"},
      {"a carriage return inside a line", replaced(p, "a=rtcp-mux", "a=rtcp\r-mux"), SdpType::offer,
       "control character"},
      {"a line over the limit", replaced(p, "a=rtcp-mux", "a=x:" + std::string(1100, 'x')),
       SdpType::offer, "over 1024 bytes"},
      {"over the total size", oversized, SdpType::offer, "description over 65536 bytes"},
      {"no o= line", replaced(p, "o=- 7614219274584779017 2 IN IP4 127.0.0.1\r\n", ""),
       SdpType::offer, "no o= line"},
      {"o= line with a signed session id", replaced(p, "o=- 7614", "o=- -7614"), SdpType::offer,
       "malformed o= line"},
      {"session id over 64 bits",
       replaced(p, "o=- 7614219274584779017", "o=- 18446744073709551616"), SdpType::offer,
       "malformed o= line"},
      {"no audio m-line at all", replaced(p, "m=audio", "m=video"), SdpType::offer,
       "no audio m-line"},
      {"no m-line", p.substr(0, p.find("m=audio")), SdpType::offer, "no audio m-line"},
      {"a second m-line", p + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", SdpType::offer,
       "more than one m-line"},
      {"audio rejected", replaced(p, "m=audio 50000", "m=audio 0"), SdpType::offer,
       "rejected (port 0)"},
      {"plain RTP", replaced(p, "UDP/TLS/RTP/SAVPF", "RTP/AVP"), SdpType::offer,
       "not UDP/TLS/RTP/SAVPF"},
      {"payload type over 127", replaced(p, "109 0 8 126", "109 128"), SdpType::offer,
       "malformed m-line payload type"},
      {"no opus at all", replaced(p, "a=rtpmap:109 OPUS/48000/2", "a=rtpmap:109 G722/8000"),
       SdpType::offer, "no opus/48000/2"},
      {"opus mapped to a payload type the m-line doesn't list",
       replaced(p, "109 0 8 126", "0 8 126"), SdpType::offer, "no opus/48000/2"},
      {"mono opus", replaced(p, "OPUS/48000/2", "OPUS/48000/1"), SdpType::offer, "no opus/48000/2"},
      {"opus at another clock rate", replaced(p, "OPUS/48000/2", "OPUS/16000/2"), SdpType::offer,
       "no opus/48000/2"},
      {"rtpmap without a clock rate", replaced(p, "a=rtpmap:0 PCMU/8000", "a=rtpmap:0 PCMU"),
       SdpType::offer, "malformed rtpmap"},
      {"two rtpmaps for one payload type", p + "a=rtpmap:0 opus/48000/2\r\n", SdpType::offer,
       "second rtpmap for payload type 0"},
      {"no fingerprint", replaced(p, "a=fingerprint:SHA-256", "a=x-fingerprint:SHA-256"),
       SdpType::offer, "no sha-256 fingerprint"},
      {"only a sha-1 fingerprint", replaced(p, "a=fingerprint:SHA-256", "a=fingerprint:sha-512"),
       SdpType::offer, "no sha-256 fingerprint"},
      {"fingerprint of 31 bytes", replaced(p, ":ae:b7\r\n", ":ae\r\n"), SdpType::offer,
       "fingerprint is not 32 bytes"},
      {"fingerprint of 33 bytes", replaced(p, ":ae:b7\r\n", ":ae:b7:00\r\n"), SdpType::offer,
       "fingerprint is not 32 bytes"},
      {"fingerprint not hex", replaced(p, ":ae:b7\r\n", ":ae:bz\r\n"), SdpType::offer,
       "malformed fingerprint"},
      {"fingerprint pair of three digits", replaced(p, ":ae:b7\r\n", ":ae:b70\r\n"), SdpType::offer,
       "malformed fingerprint"},
      {"fingerprint without a hash name", replaced(p, "a=fingerprint:SHA-256 ", "a=fingerprint:"),
       SdpType::offer, "malformed fingerprint"},
      {"no ice-ufrag", replaced(p, "a=ice-ufrag:Xy7/\r\n", ""), SdpType::offer, "no ice-ufrag"},
      {"no ice-pwd", replaced(p, "a=ice-pwd:qwertyuiopasdfghjklzxc\r\n", ""), SdpType::offer,
       "no ice-pwd"},
      {"ufrag of 3", replaced(p, "ice-ufrag:Xy7/", "ice-ufrag:Xy7"), SdpType::offer,
       "ice-ufrag is not 4 to 256"},
      {"ufrag of 257", replaced(p, "ice-ufrag:Xy7/", "ice-ufrag:" + std::string(257, 'u')),
       SdpType::offer, "ice-ufrag is not 4 to 256"},
      {"ufrag with a dash", replaced(p, "ice-ufrag:Xy7/", "ice-ufrag:Xy-7"), SdpType::offer,
       "ice-ufrag is not 4 to 256"},
      {"pwd of 21", replaced(p, "qwertyuiopasdfghjklzxc", "qwertyuiopasdfghjklzx"), SdpType::offer,
       "ice-pwd is not 22 to 256"},
      {"pwd with a blank", replaced(p, "qwertyuiopasdfghjklzxc", "qwertyuiop asdfghjklzxc"),
       SdpType::offer, "ice-pwd is not 22 to 256"},
      {"two ufrags in the media section",
       replaced(p, "a=ice-ufrag:Xy7/", "a=ice-ufrag:Xy7/\r\na=ice-ufrag:Zzzz"), SdpType::offer,
       "second ice-ufrag"},
      {"no setup", replaced(p, "a=setup:actpass\r\n", ""), SdpType::offer, "no setup"},
      {"an answer that leaves the role open", p, SdpType::answer, "an answer's setup is actpass"},
      {"setup holdconn", replaced(p, "a=setup:actpass", "a=setup:holdconn"), SdpType::offer,
       "unusable setup value"},
      {"no rtcp-mux", replaced(p, "a=rtcp-mux\r\n", ""), SdpType::offer, "no rtcp-mux"},
      {"malformed mid", replaced(p, "a=mid:audio", "a=mid:"), SdpType::offer, "malformed mid"},
      {"malformed msid", replaced(p, "a=msid:stream track", "a=msid:a b c"), SdpType::offer,
       "malformed msid"},
      {"a malformed candidate", replaced(p, "typ srflx", "typ sfrlx"), SdpType::offer,
       "unknown candidate type"},
      {"too many candidates", many_candidates, SdpType::offer, "more than 64 candidates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of([&] { read_sdp(c.text, c.type); });
    // The expected text may stand anywhere in the message, and the message received is printed,
    // since a different error than expected is the likeliest way for a case to fail.
    EXPECT_NE(error.find(c.error), std::string::npos) << "got \"" << error << "\"";
  }
}

// What the reader would refuse is never written either.
TEST(RtcSdp, WriterRefusesWhatAPeerWouldRefuse) {
  // The lambdas below capture nothing, which is what lets them convert to this plain function
  // pointer.
  struct Case {
    const char* name;
    void (*change)(SessionDescription&);
    const char* error;
  };
  const Case cases[] = {
      {"short ufrag", [](SessionDescription& d) { d.ice_ufrag = "abc"; }, "ice-ufrag"},
      {"pwd with a colon", [](SessionDescription& d) { d.ice_pwd += ":"; }, "ice-pwd"},
      {"answer with actpass", [](SessionDescription& d) { d.type = SdpType::answer; },
       "an answer's setup is actpass"},
      {"mid with a blank", [](SessionDescription& d) { d.mid = "0 1"; }, "malformed mid"},
      {"payload type 128", [](SessionDescription& d) { d.opus_payload_type = 128; },
       "payload type over 127"},
      {"track id without stream id", [](SessionDescription& d) { d.stream_id = ""; },
       "malformed msid"},
      {"too many candidates",
       [](SessionDescription& d) { d.candidates.assign(max_candidates + 1, host()); },
       "more than 64 candidates"},
      {"candidate with a blank in its address",
       [](SessionDescription& d) { d.candidates[0].address = "10.0.0.1 typ relay"; },
       "malformed candidate address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh offer for each case keeps one change from carrying over into the next.
    SessionDescription d = offer();
    c.change(d);
    const std::string error = error_of([&] { write_sdp(d); });
    EXPECT_NE(error.find(c.error), std::string::npos) << "got \"" << error << "\"";
  }
}

TEST(RtcSdpCandidate, TrickleCandidatesBothWays) {
  struct Case {
    Candidate candidate;
    const char* text;
  };
  // The third candidate takes the numeric fields to their limits: component 256, priority
  // 4294967295, port 65535 and a related port of 0. A related port of 0 is a value that gets
  // written, unlike an absent one.
  const Case cases[] = {
      {host(), "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host"},
      {relay(),
       "candidate:3 1 udp 41885439 198.51.100.1 3478 typ relay raddr 203.0.113.7 rport 61000"},
      {{"Ab+/", 256, 4294967295u, "fe80::1", 65535, CandidateType::prflx, "::", 0},
       "candidate:Ab+/ 256 udp 4294967295 fe80::1 65535 typ prflx raddr :: rport 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The writer leaves out the "a=" that a line inside a description has; the reader takes the
    // line with or without it.
    EXPECT_EQ(candidate_line(c.candidate), c.text);
    EXPECT_EQ(read_candidate(c.text), c.candidate);
    EXPECT_EQ(read_candidate(std::string("a=") + c.text), c.candidate);
  }
}

TEST(RtcSdpCandidate, MalformedCandidatesRefused) {
  const std::string base = "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host";
  struct Case {
    std::string text;
    const char* error;
  };
  // Fields are split at single blanks, so a double or a trailing blank makes an empty field and
  // the line is refused. Numbers are plain digits: "+5" and "-1" fail although they would fit a
  // signed parse. A tcp candidate is an error here, while read_sdp drops such a line and carries
  // on. The line end must be taken off before the call, as CRLF counts as control characters.
  const Case cases[] = {
      {"", "not a candidate"},
      {"1 1 udp 2122260223 192.168.1.20 54321 typ host", "not a candidate"},
      {"candidate:", "malformed candidate"},
      {"candidate:1 1 udp 2122260223 192.168.1.20 54321 typ", "malformed candidate"},
      {"candidate:1 1 udp 2122260223 192.168.1.20 54321 kind host", "candidate without typ"},
      {"candidate:1 1 udp 2122260223 192.168.1.20 54321 typ local", "unknown candidate type"},
      {"candidate:1  1 udp 2122260223 192.168.1.20 54321 typ host", "malformed candidate"},
      {base + " ", "malformed candidate"},
      {"candidate:" + std::string(33, 'f') + " 1 udp 1 10.0.0.1 1 typ host",
       "malformed candidate foundation"},
      {"candidate:a-b 1 udp 1 10.0.0.1 1 typ host", "malformed candidate foundation"},
      {"candidate:1 0 udp 1 10.0.0.1 1 typ host", "malformed candidate component"},
      {"candidate:1 257 udp 1 10.0.0.1 1 typ host", "malformed candidate component"},
      {"candidate:1 1 udp 4294967296 10.0.0.1 1 typ host", "malformed candidate priority"},
      {"candidate:1 1 udp -1 10.0.0.1 1 typ host", "malformed candidate priority"},
      {"candidate:1 1 udp 1 10.0.0.1 65536 typ host", "malformed candidate port"},
      {"candidate:1 1 udp 1 10.0.0.1 +5 typ host", "malformed candidate port"},
      {"candidate:1 1 udp 1 999.0.0.1 1 typ host", "malformed candidate address"},
      {"candidate:1 1 udp 1 10.0.0 1 typ host", "malformed candidate address"},
      {"candidate:1 1 udp 1 fe80:::1:: 1 typ host", "malformed candidate address"},
      {"candidate:1 1 udp 1 host_name.local 1 typ host", "malformed candidate address"},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ srflx raddr", "extension without a value"},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ srflx raddr 10.0.0.2 generation 0",
       "raddr and rport not given together"},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ srflx rport 5 rport 6", "malformed candidate rport"},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ srflx raddr nowhere! rport 6",
       "malformed candidate raddr"},
      {"candidate:1 1 tcp 1 10.0.0.1 9 typ host tcptype active", "transport is not udp"},
      {base + "\r\n", "control character"},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ host x-pad " + std::string(1100, 'x'),
       "over 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = error_of([&] { read_candidate(c.text); });
    EXPECT_NE(error.find(c.error), std::string::npos) << "got \"" << error << "\"";
  }
  Candidate half_related = relay();
  // Leaves the related address without its port. The writer has to refuse this as the reader does,
  // or it would put out a line that cannot be read back.
  half_related.related_port.reset();
  EXPECT_EQ(error_of([&] { candidate_line(half_related); }),
            "candidate raddr and rport not given together");
}

}  // namespace
}  // namespace rtc
