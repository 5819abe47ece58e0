// MLS decoding. The first input byte picks what the rest is read as: 0 an MLSMessage (and the
// PublicMessage, PrivateMessage, Welcome, GroupInfo or KeyPackage its wire format names, and a
// PublicMessage's proposal or commit), 1 a KeyPackage, 2 a Welcome, 3 a GroupInfo, 4 a ratchet
// tree; other values wrap round. The codec's promise is byte-exact: decoding is strict and
// encoding canonical, so whatever decodes must encode back to exactly the bytes it came from
// (a ratchet tree included: decoding refuses a blank last node, encoding drops only trailing
// blanks). A decoded tree is also run through the joiner's checks, a key package through its
// own validation; both must either pass or refuse with the library's error. Any other outcome
// (another exception, a crash, a sanitizer report, a round trip that differs) is a fault.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mls/errors.h"
#include "mls/framing.h"
#include "mls/messages.h"

using namespace mls;

namespace {

using Span = std::span<const std::uint8_t>;

void same(const Bytes& encoded, Span input) {
  if (encoded.size() != input.size() || !std::equal(encoded.begin(), encoded.end(), input.begin()))
    std::abort();
}

const CipherSuite* suite_of(std::uint16_t id) {
  return CipherSuite::supported(id) ? &CipherSuite::get(id) : nullptr;
}

void key_package(Span data) {
  const KeyPackage kp = decode_key_package(data);
  same(encode_key_package(kp), data);
  if (const CipherSuite* suite = suite_of(kp.cipher_suite)) {
    try {
      validate_key_package(*suite, kp, std::nullopt);
    } catch (const ProtocolError&) {
    }
  }
}

void welcome(Span data) { same(encode_welcome(decode_welcome(data)), data); }

void group_info(Span data) { same(encode_group_info(decode_group_info(data)), data); }

void ratchet_tree(Span data) {
  const RatchetTree tree = decode_ratchet_tree(data);
  same(encode_ratchet_tree(tree), data);
  try {
    (void)tree.tree_hash(CipherSuite::get(suite_xwing));
    tree.verify(CipherSuite::get(suite_xwing), Bytes{'g'});
  } catch (const ProtocolError&) {
  }
}

void public_message(Span data) {
  const PublicMessage m = decode_public_message(data);
  same(encode_public_message(m), data);
  const Bytes& content = m.content.content;
  if (m.content.content_type == ContentType::proposal)
    same(encode_proposal(decode_proposal(content)), content);
  else if (m.content.content_type == ContentType::commit)
    same(encode_commit(decode_commit(content)), content);
}

void mls_message(Span data) {
  const MLSMessage m = decode_mls_message(data);
  same(encode_mls_message(m), data);
  switch (m.wire_format) {
    case WireFormat::public_message:
      return public_message(m.body);
    case WireFormat::private_message:
      return same(encode_private_message(decode_private_message(m.body)), m.body);
    case WireFormat::welcome:
      return welcome(m.body);
    case WireFormat::group_info:
      return group_info(m.body);
    case WireFormat::key_package:
      return key_package(m.body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Span rest(data + 1, size - 1);
  try {
    switch (data[0] % 5) {
      case 0:
        mls_message(rest);
        break;
      case 1:
        key_package(rest);
        break;
      case 2:
        welcome(rest);
        break;
      case 3:
        group_info(rest);
        break;
      default:
        ratchet_tree(rest);
        break;
    }
  } catch (const DecodeError&) {
  }
  return 0;
}
