#include "mls/group_context.h"

namespace mls {

void write_group_context(Writer& w, const GroupContext& context) {
  w.u16(context.version);
  w.u16(context.cipher_suite);
  w.opaque(context.group_id);
  w.u64(context.epoch);
  w.opaque(context.tree_hash);
  w.opaque(context.confirmed_transcript_hash);
  write_extensions(w, context.extensions);
}

GroupContext read_group_context(Reader& r) {
  GroupContext context;
  context.version = r.u16();
  context.cipher_suite = r.u16();
  context.group_id = r.opaque();
  context.epoch = r.u64();
  context.tree_hash = r.opaque();
  context.confirmed_transcript_hash = r.opaque();
  context.extensions = read_extensions(r);
  return context;
}

Bytes encode_group_context(const GroupContext& context) {
  Writer w;
  write_group_context(w, context);
  return w.take();
}

GroupContext decode_group_context(std::span<const std::uint8_t> data) {
  return decode_all<GroupContext>(data, read_group_context);
}

}  // namespace mls
