// The JSON forms in which session descriptions and ICE candidates leave and enter a call's
// engine: the `data` of the "sdp" and "ice" call signals. Peers carry the text unchanged.
//
//   description  {"type":"offer"|"answer","sdp":"v=0..."}
//   candidate    {"candidate":"candidate:...","sdpMid":"0"|null,"sdpMLineIndex":0|null,
//                 "usernameFragment":"..."|null[,"url":"turn:..."]}
//
// Written compact, members in exactly that order; reading takes any member order and refuses
// a value of the wrong type. A description is an offer because its "type" says so: a text
// search for the word would take an answer whose SDP happens to mention "offer" for one.
//
// Threads: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rtc/peer_connection.h"

namespace corvane::calls::engine {

std::string description_json(const ::rtc::DescriptionInit& description);
// Throws `Error` for text that isn't a description of type "offer" or "answer" ("pranswer"
// and "rollback" are never made by a call, and are refused).
::rtc::DescriptionInit parse_description(std::string_view json_text);

std::string candidate_json(const ::rtc::CandidateInit& candidate);
// Throws `Error` for text that isn't a candidate object.
::rtc::CandidateInit parse_candidate(std::string_view json_text);

// The value of the SDP's first "a=ice-ufrag:" line, white space trimmed, for the engine's debug
// lines.
std::optional<std::string> ice_ufrag(std::string_view sdp);

}  // namespace corvane::calls::engine
