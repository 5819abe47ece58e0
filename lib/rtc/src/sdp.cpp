/*
 * Converts between session description text and SessionDescription for a single Opus audio
 * section, and between candidate lines and Candidate. read_sdp cuts the text into lines and feeds
 * them in order to a Reader, which collects session-level and media-level values apart and merges
 * them in finish(). write_sdp checks its input and writes the lines in a fixed order. Both
 * directions share check helpers and name tables, and report bad input by throwing Error.
 */
#include "rtc/sdp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>

namespace rtc {
namespace {

constexpr std::string_view audio_protocol = "UDP/TLS/RTP/SAVPF";
constexpr std::size_t max_foundation = 32;
constexpr std::size_t max_host_name = 253;
constexpr std::size_t max_mid = 32;
constexpr std::size_t max_msid = 64;

// ICE characters: ALPHA / DIGIT / "+" / "/".
bool is_ice_char(char c) {
  // The cast matters: the ctype functions are undefined for a negative char other than EOF, and
  // bytes over 0x7f may be negative.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
}

bool is_ice_text(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), is_ice_char);
}

// The token characters of a description: visible ASCII except the separators.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x27) || u == 0x2a || u == 0x2b || u == 0x2d ||
         u == 0x2e || (u >= 0x30 && u <= 0x39) || (u >= 0x41 && u <= 0x5a) ||
         (u >= 0x5e && u <= 0x7e);
}

bool is_token(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), is_token_char);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A decimal number of digits only (no sign, no blanks), at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before the multiplication could pass `max` or overflow. With max 65535 and value
    // 6553, digit 5 passes since 65530 / 10 is 6553, while digit 6 gives 6552 and fails. `max`
    // must be at least 9, or the subtraction could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Words split at single blanks; an empty word (two blanks, a leading or trailing one) is kept
// so that the caller refuses it.
std::vector<std::string_view> split(std::string_view s, char at) {
  // The result holds at least one word, even for empty input, and its views point into `s`.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(at, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool has_empty(const std::vector<std::string_view>& words) {
  return std::any_of(words.begin(), words.end(), [](std::string_view w) { return w.empty(); });
}

// An IPv4 or IPv6 literal, or a host name as browsers use for mDNS candidates.
bool is_address(std::string_view s) {
  if (s.empty() || s.size() > max_host_name) return false;
  const std::string text(s);
  unsigned char buffer[16];
  // A colon can't occur in a host name, so such text is IPv6 or nothing.
  if (text.find(':') != std::string::npos) return inet_pton(AF_INET6, text.c_str(), buffer) == 1;
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return true;
  // Also refuses a leading, trailing or doubled dot, each of which gives an empty label.
  for (std::string_view label : split(s, '.')) {
    if (label.empty() || label.size() > 63) return false;
    for (char c : label)
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') return false;
  }
  // All digits and dots would be a malformed IPv4 address, not a name.
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

const char* type_name(CandidateType type) {
  switch (type) {
    case CandidateType::host:
      return "host";
    case CandidateType::srflx:
      return "srflx";
    case CandidateType::prflx:
      return "prflx";
    case CandidateType::relay:
      return "relay";
  }
  throw Error("unknown candidate type");
}

// Searches through type_name so that reading and writing share one set of spellings. The match is
// case-sensitive.
std::optional<CandidateType> candidate_type(std::string_view s) {
  for (CandidateType t :
       {CandidateType::host, CandidateType::srflx, CandidateType::prflx, CandidateType::relay})
    if (s == type_name(t)) return t;
  return std::nullopt;
}

const char* setup_name(SetupRole role) {
  switch (role) {
    case SetupRole::actpass:
      return "actpass";
    case SetupRole::active:
      return "active";
    case SetupRole::passive:
      return "passive";
  }
  throw Error("unknown setup role");
}

const char* direction_name(Direction direction) {
  switch (direction) {
    case Direction::sendrecv:
      return "sendrecv";
    case Direction::sendonly:
      return "sendonly";
    case Direction::recvonly:
      return "recvonly";
    case Direction::inactive:
      return "inactive";
  }
  throw Error("unknown direction");
}

// The words after "candidate:". None for a well-formed candidate of another transport, which
// a description may carry and we can't use.
std::optional<Candidate> parse_candidate(std::string_view value) {
  // Six fixed fields, `typ` and its value make the minimum of eight words, as in "1 1 udp 100
  // host.local 5000 typ host".
  const auto words = split(value, ' ');
  if (words.size() < 8 || has_empty(words)) throw Error("malformed candidate");
  Candidate c;
  if (!is_ice_text(words[0], 1, max_foundation)) throw Error("malformed candidate foundation");
  c.foundation = std::string(words[0]);
  const auto component = parse_number(words[1], 256);
  if (!component || *component == 0) throw Error("malformed candidate component");
  c.component = static_cast<std::uint16_t>(*component);
  if (!is_token(words[2], 32)) throw Error("malformed candidate transport");
  // Only noted here. The rest is checked first, so that a malformed candidate of another transport
  // still throws instead of being passed over.
  const bool udp = equals_ignoring_case(words[2], "udp");
  const auto priority = parse_number(words[3], std::numeric_limits<std::uint32_t>::max());
  if (!priority) throw Error("malformed candidate priority");
  c.priority = static_cast<std::uint32_t>(*priority);
  if (!is_address(words[4])) throw Error("malformed candidate address");
  c.address = std::string(words[4]);
  const auto port = parse_number(words[5], 65535);
  if (!port) throw Error("malformed candidate port");
  c.port = static_cast<std::uint16_t>(*port);
  if (words[6] != "typ") throw Error("candidate without typ");
  const auto type = candidate_type(words[7]);
  if (!type) throw Error("unknown candidate type");
  c.type = *type;
  // Extensions are name and value pairs, so an odd rest would make the loop read past the last
  // word.
  if ((words.size() - 8) % 2 != 0) throw Error("candidate extension without a value");
  for (std::size_t i = 8; i < words.size(); i += 2) {
    const std::string_view name = words[i], v = words[i + 1];
    // A repeated raddr or rport is an error, while other extensions are accepted and dropped;
    // their values aren't checked.
    if (name == "raddr") {
      if (c.related_address || !is_address(v)) throw Error("malformed candidate raddr");
      c.related_address = std::string(v);
    } else if (name == "rport") {
      const auto p = parse_number(v, 65535);
      if (c.related_port || !p) throw Error("malformed candidate rport");
      c.related_port = static_cast<std::uint16_t>(*p);
    } else if (!is_token(name, max_sdp_line)) {
      throw Error("malformed candidate extension");
    }
  }
  // The pair is checked after the loop because the two may come in either order.
  if (c.related_address.has_value() != c.related_port.has_value())
    throw Error("candidate raddr and rport not given together");
  if (!udp) return std::nullopt;
  return c;
}

// Repeats parse_candidate's rules for a Candidate filled in by code. A blank in the foundation or
// an address would shift every later word of the line.
void check_candidate(const Candidate& c) {
  if (!is_ice_text(c.foundation, 1, max_foundation)) throw Error("malformed candidate foundation");
  if (c.component == 0 || c.component > 256) throw Error("malformed candidate component");
  if (!is_address(c.address)) throw Error("malformed candidate address");
  if (c.related_address.has_value() != c.related_port.has_value())
    throw Error("candidate raddr and rport not given together");
  if (c.related_address && !is_address(*c.related_address))
    throw Error("malformed candidate raddr");
}

std::string hex_pairs(const Fingerprint& fp) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < fp.size(); ++i) {
    if (i != 0) out += ':';
    out += digits[fp[i] >> 4];
    out += digits[fp[i] & 0x0f];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;  // not the grammar's, but some peers write it
  return -1;
}

Fingerprint parse_fingerprint(std::string_view s) {
  const auto pairs = split(s, ':');
  if (pairs.size() != Fingerprint{}.size()) throw Error("fingerprint is not 32 bytes");
  Fingerprint fp;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].size() != 2) throw Error("malformed fingerprint");
    const int hi = hex_value(pairs[i][0]), lo = hex_value(pairs[i][1]);
    if (hi < 0 || lo < 0) throw Error("malformed fingerprint");
    fp[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return fp;
}

void check_credentials(std::string_view ufrag, std::string_view pwd) {
  if (!is_ice_text(ufrag, 4, 256)) throw Error("ice-ufrag is not 4 to 256 ICE characters");
  if (!is_ice_text(pwd, 22, 256)) throw Error("ice-pwd is not 22 to 256 ICE characters");
}

// actpass offers the peer the choice of DTLS role; an answer has to make that choice, so it must
// be active or passive.
void check_setup(SdpType type, SetupRole setup) {
  if (type == SdpType::answer && setup == SetupRole::actpass)
    throw Error("an answer's setup is actpass");
}

// The attributes that may stand at session level and be overridden in the media section.
struct Shared {
  // An empty optional means the line was absent at this level. That is how a repeat is detected
  // and how finish() knows when to fall back.
  std::optional<std::string> ufrag, pwd;
  std::optional<Fingerprint> fingerprint;
  std::optional<SetupRole> setup;
  // Unlike the others this is not overridden: finish() turns trickle on if either level has it.
  bool trickle = false;
};

// One rtpmap entry. Rate and channels stay as text because finish() only compares them with fixed
// strings.
struct Codec {
  std::string name;
  std::string rate;
  std::string channels;
};

// Collects a description line by line. Call line() for each line in order, numbered from 1, then
// finish() once, which moves the result out. Checks that need the whole description, such as
// missing lines and the merging of levels, wait for finish().
class Reader {
 public:
  explicit Reader(SdpType type) {
    out_.type = type;
    out_.mid.clear();  // stays empty unless the peer names its section
  }

  void line(std::size_t n, std::string_view text) {
    const std::string at = "line " + std::to_string(n) + ": ";
    if (text.size() > max_sdp_line)
      throw Error(at + "over " + std::to_string(max_sdp_line) + " bytes");
    // A carriage return inside a line or a tab counts as a control character too; bytes over 0x7f
    // pass.
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) throw Error(at + "control character");
    }
    if (text.size() < 2 || text[1] != '=' || text[0] < 'a' || text[0] > 'z')
      throw Error(at + "not <type>=<value>");
    // Fixing v=0 to the first line lets field() treat any other v= line as a duplicate.
    if (n == 1) {
      if (text != "v=0") throw Error("not a session description: no v=0 first");
      return;
    }
    // field() and what it calls know nothing of line numbers, so their errors are rethrown with
    // the prefix.
    try {
      field(text[0], text.substr(2));
    } catch (const Error& e) {
      throw Error(at + e.what());
    }
  }

  SessionDescription finish() {
    if (!seen_o_) throw Error("no o= line");
    if (!seen_s_) throw Error("no s= line");
    if (!seen_t_) throw Error("no t= line");
    if (media_lines_ == 0) throw Error("no audio m-line");
    // Each attribute falls back by itself: a ufrag from the media section can be combined with a
    // pwd from session level.
    const auto ufrag = media_.ufrag ? media_.ufrag : session_.ufrag;
    const auto pwd = media_.pwd ? media_.pwd : session_.pwd;
    if (!ufrag) throw Error("no ice-ufrag");
    if (!pwd) throw Error("no ice-pwd");
    // Length and characters are checked only now, on the values that win; an overridden
    // session-level value isn't checked.
    check_credentials(*ufrag, *pwd);
    out_.ice_ufrag = *ufrag;
    out_.ice_pwd = *pwd;
    const auto fp = media_.fingerprint ? media_.fingerprint : session_.fingerprint;
    if (!fp) throw Error("no sha-256 fingerprint");
    out_.fingerprint = *fp;
    const auto setup = media_.setup ? media_.setup : session_.setup;
    if (!setup) throw Error("no setup");
    check_setup(out_.type, *setup);
    out_.setup = *setup;
    out_.ice_trickle = media_.trickle || session_.trickle;
    if (!rtcp_mux_) throw Error("no rtcp-mux");
    // The peer's first Opus in its order of preference is the one both sides send.
    bool found = false;
    // formats_ is in m-line order, whereas codecs_ is sorted by payload type. If 111 and 96 are
    // both Opus and the m-line lists 111 first, 111 is chosen. Formats without an rtpmap are
    // skipped.
    for (std::uint8_t pt : formats_) {
      const auto it = codecs_.find(pt);
      if (it != codecs_.end() && equals_ignoring_case(it->second.name, "opus") &&
          it->second.rate == "48000" && it->second.channels == "2") {
        out_.opus_payload_type = pt;
        found = true;
        break;
      }
    }
    if (!found) throw Error("no opus/48000/2 in the audio m-line");
    // A member isn't moved on return by itself, hence the explicit move; the Reader is spent
    // afterwards.
    return std::move(out_);
  }

 private:
  // Handles one line other than the first. o=, s= and t= may come in any order, and s= and t= may
  // repeat, but none may follow the m-line.
  void field(char type, std::string_view value) {
    const bool in_media = media_lines_ > 0;
    switch (type) {
      case 'v':
        throw Error("second v= line");
      case 'o':
      case 's':
      case 't':
        if (in_media) throw Error(std::string(1, type) + "= line inside the media section");
        if (type == 'o') origin(value);
        if (type == 's') seen_s_ = true;
        if (type == 't') seen_t_ = true;
        return;
      case 'm':
        media(value);
        return;
      case 'a':
        // The m-line divides the levels: attributes before it fill session_, those after it
        // media_.
        attribute(value, in_media ? media_ : session_, in_media);
        return;
      default:  // c= (ICE decides the address), b=, i= and the rest change nothing for us
        return;
    }
  }

  void origin(std::string_view value) {
    if (seen_o_) throw Error("second o= line");
    const auto words = split(value, ' ');
    if (words.size() != 6 || has_empty(words)) throw Error("malformed o= line");
    const auto id = parse_number(words[1], std::numeric_limits<std::uint64_t>::max());
    const auto version = parse_number(words[2], std::numeric_limits<std::uint64_t>::max());
    if (!id || !version) throw Error("malformed o= line");
    out_.session_id = *id;
    out_.session_version = *version;
    seen_o_ = true;
  }

  void media(std::string_view value) {
    // Counting first makes any second m-line an error, whatever its media type.
    if (++media_lines_ > 1) throw Error("more than one m-line");
    const auto words = split(value, ' ');
    if (words.size() < 4 || has_empty(words)) throw Error("malformed m-line");
    if (words[0] != "audio") throw Error("no audio m-line");
    const auto port = parse_number(words[1], 65535);
    if (!port) throw Error("malformed m-line port");
    // Port 0 is how a peer turns a section down. Any other port is accepted and not stored.
    if (*port == 0) throw Error("audio m-line rejected (port 0)");
    if (words[2] != audio_protocol) throw Error("audio is not UDP/TLS/RTP/SAVPF");
    for (std::size_t i = 3; i < words.size(); ++i) {
      const auto pt = parse_number(words[i], 127);
      if (!pt) throw Error("malformed m-line payload type");
      formats_.push_back(static_cast<std::uint8_t>(*pt));
    }
  }

  // Works on one a= line. Attributes valid at both levels are handled first and go into `level`;
  // the rest count only inside the media section and write to out_ or the reader's other members.
  // Names that match nothing are ignored.
  void attribute(std::string_view text, Shared& level, bool in_media) {
    const std::size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    if (name == "ice-ufrag") {
      if (level.ufrag) throw Error("second ice-ufrag");
      level.ufrag = std::string(value);
    } else if (name == "ice-pwd") {
      if (level.pwd) throw Error("second ice-pwd");
      level.pwd = std::string(value);
    } else if (name == "ice-options") {
      // Options add up over several lines; unknown ones are ignored.
      for (std::string_view option : split(value, ' '))
        if (option == "trickle") level.trickle = true;
    } else if (name == "fingerprint") {
      const std::size_t blank = value.find(' ');
      if (blank == std::string_view::npos) throw Error("malformed fingerprint");
      // Tested before the duplicate check, so that a description may carry fingerprints of other
      // hashes beside the sha-256 one.
      if (!equals_ignoring_case(value.substr(0, blank), "sha-256")) return;  // another hash
      if (level.fingerprint) throw Error("second sha-256 fingerprint");
      level.fingerprint = parse_fingerprint(value.substr(blank + 1));
    } else if (name == "setup") {
      if (level.setup) throw Error("second setup");
      if (value == "actpass")
        level.setup = SetupRole::actpass;
      else if (value == "active")
        level.setup = SetupRole::active;
      else if (value == "passive")
        level.setup = SetupRole::passive;
      else
        throw Error("unusable setup value");
    } else if (!in_media) {
      return;  // group, msid-semantic and the like
    } else if (name == "mid") {
      if (seen_mid_) throw Error("second mid");
      if (!is_token(value, max_mid)) throw Error("malformed mid");
      out_.mid = std::string(value);
      seen_mid_ = true;
    } else if (name == "msid") {
      if (seen_msid_) return;  // one track in several streams: the first one names it
      const auto words = split(value, ' ');
      // words[0] exists even for an empty value, and is_token then refuses it. The track id is
      // optional.
      if (words.size() > 2 || !is_token(words[0], max_msid) ||
          (words.size() == 2 && !is_token(words[1], max_msid)))
        throw Error("malformed msid");
      out_.stream_id = std::string(words[0]);
      out_.track_id = words.size() == 2 ? std::string(words[1]) : std::string();
      seen_msid_ = true;
    } else if (name == "rtcp-mux") {
      rtcp_mux_ = true;
    } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" ||
               name == "inactive") {
      // A later direction line replaces an earlier one.
      for (Direction d :
           {Direction::sendrecv, Direction::sendonly, Direction::recvonly, Direction::inactive})
        if (name == direction_name(d)) out_.direction = d;
    } else if (name == "rtpmap") {
      rtpmap(value);
    } else if (name == "candidate") {
      // Counts lines, not stored candidates, so those of other transports use up the limit too.
      if (++candidate_lines_ > max_candidates)
        throw Error("more than " + std::to_string(max_candidates) + " candidates");
      if (auto c = parse_candidate(value)) out_.candidates.push_back(std::move(*c));
    } else if (name == "end-of-candidates") {
      out_.end_of_candidates = true;
    }
  }

  // rtpmap:<payload type> <encoding name>/<clock rate>[/<channels>]
  void rtpmap(std::string_view value) {
    const std::size_t blank = value.find(' ');
    if (blank == std::string_view::npos) throw Error("malformed rtpmap");
    const auto pt = parse_number(value.substr(0, blank), 127);
    const auto fields = split(value.substr(blank + 1), '/');
    if (!pt || fields.size() < 2 || fields.size() > 3 || has_empty(fields) ||
        !parse_number(fields[1], std::numeric_limits<std::uint32_t>::max()))
      throw Error("malformed rtpmap");
    // A missing channel count becomes 1, so plain opus/48000 does not satisfy finish(), which
    // wants 2.
    Codec codec{std::string(fields[0]), std::string(fields[1]),
                fields.size() == 3 ? std::string(fields[2]) : std::string("1")};
    if (!codecs_.emplace(static_cast<std::uint8_t>(*pt), std::move(codec)).second)
      throw Error("second rtpmap for payload type " + std::to_string(*pt));
  }

  SessionDescription out_;
  Shared session_, media_;
  std::map<std::uint8_t, Codec> codecs_;
  std::vector<std::uint8_t> formats_;
  // Above zero once the m-line has been seen, which is what field() takes as being in the media
  // section.
  std::size_t media_lines_ = 0;
  std::size_t candidate_lines_ = 0;
  bool seen_o_ = false, seen_s_ = false, seen_t_ = false;
  bool seen_mid_ = false, seen_msid_ = false, rtcp_mux_ = false;
};

}  // namespace

// Gives the line without a= and without a line end; write_sdp adds both. The transport is always
// written as udp.
std::string candidate_line(const Candidate& c) {
  check_candidate(c);
  std::string out = "candidate:" + c.foundation + ' ' + std::to_string(c.component) + " udp " +
                    std::to_string(c.priority) + ' ' + c.address + ' ' + std::to_string(c.port) +
                    " typ " + type_name(c.type);
  if (c.related_address)
    out += " raddr " + *c.related_address + " rport " + std::to_string(*c.related_port);
  return out;
}

// Takes a single candidate, with or without the a= prefix. Unlike Reader, which skips candidates
// of other transports, it throws for them.
Candidate read_candidate(std::string_view text) {
  if (text.size() > max_sdp_line) throw Error("candidate over 1024 bytes");
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (!text.starts_with("candidate:")) throw Error("not a candidate");
  // Reader::line isn't involved here, so its control character check is repeated; a trailing line
  // end is refused too.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) throw Error("control character in candidate");
  }
  auto c = parse_candidate(text.substr(10));
  if (!c) throw Error("candidate transport is not udp");
  return std::move(*c);
}

// Credentials, setup, ids and the payload type are checked before any text is made. Each candidate
// is checked as its line is written, and an error there discards the partial text.
std::string write_sdp(const SessionDescription& d) {
  check_credentials(d.ice_ufrag, d.ice_pwd);
  check_setup(d.type, d.setup);
  if (!d.mid.empty() && !is_token(d.mid, max_mid)) throw Error("malformed mid");
  if (d.opus_payload_type > 127) throw Error("payload type over 127");
  if (!d.stream_id.empty() && !is_token(d.stream_id, max_msid)) throw Error("malformed msid");
  // A track id is only written after a stream id, so one without a stream is an error.
  if (!d.track_id.empty() && (d.stream_id.empty() || !is_token(d.track_id, max_msid)))
    throw Error("malformed msid");
  if (d.candidates.size() > max_candidates)
    throw Error("more than " + std::to_string(max_candidates) + " candidates");

  const std::string pt = std::to_string(d.opus_payload_type);
  std::string out;
  const auto add = [&out](std::string_view line) {
    out += line;
    out += "\r\n";
  };
  add("v=0");
  add("o=- " + std::to_string(d.session_id) + ' ' + std::to_string(d.session_version) +
      " IN IP4 127.0.0.1");
  add("s=-");
  add("t=0 0");
  // The group at session level and the mid line below name the same section, so they're written
  // together or not at all.
  if (!d.mid.empty()) add("a=group:BUNDLE " + d.mid);
  add("m=audio 9 " + std::string(audio_protocol) + ' ' + pt);
  add("c=IN IP4 0.0.0.0");
  add("a=ice-ufrag:" + d.ice_ufrag);
  add("a=ice-pwd:" + d.ice_pwd);
  if (d.ice_trickle) add("a=ice-options:trickle");
  add("a=fingerprint:sha-256 " + hex_pairs(d.fingerprint));
  add(std::string("a=setup:") + setup_name(d.setup));
  if (!d.mid.empty()) add("a=mid:" + d.mid);
  if (!d.stream_id.empty())
    add("a=msid:" + d.stream_id + (d.track_id.empty() ? "" : " " + d.track_id));
  add(std::string("a=") + direction_name(d.direction));
  add("a=rtcp-mux");
  add("a=rtpmap:" + pt + " opus/48000/2");
  add("a=fmtp:" + pt + ' ' + std::string(opus_fmtp));
  for (const Candidate& c : d.candidates) add("a=" + candidate_line(c));
  if (d.end_of_candidates) add("a=end-of-candidates");
  return out;
}

// Lines may end in CRLF or a bare LF, and the last may have no end at all. A blank line inside the
// text is an error, because Reader::line wants a type and an equals sign.
SessionDescription read_sdp(std::string_view text, SdpType type) {
  if (text.size() > max_sdp_size)
    throw Error("description over " + std::to_string(max_sdp_size) + " bytes");
  Reader reader(type);
  std::size_t n = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    reader.line(++n, line);
  }
  // Only empty input gets here with n at 0; finish() would otherwise report it as a missing o=
  // line.
  if (n == 0) throw Error("empty description");
  return reader.finish();
}

}  // namespace rtc
