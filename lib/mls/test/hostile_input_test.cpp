// Hostile input from peers: ratchet trees whose unmerged-leaf lists name leaves past the tree,
// leaves whose node index wraps round, blank leaves or leaves not below the node; Welcomes that
// carry such a tree or name a signer that isn't a member; and messages whose leaf indexes
// (senders, Remove proposals, UpdatePath lengths) don't fit the group; and a stored group whose
// own leaf doesn't fit its tree. Each is refused with the library's error before anything reads
// past the tree. Run under the sanitizer tree too: the
// trees here made the parent-hash check read outside the node array.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "group_fixture.h"
#include "group_state.h"
#include "helpers.h"
#include "mls/key_schedule.h"

namespace mls {
namespace {

using namespace mls::testing;

// Four leaves whose node 1 lists leaf 7 as unmerged, in a tree that has leaves 0 to 3.
constexpr std::string_view node_1_lists_leaf_7 =
    "408701010101010100010101000000000003209a912a6818fc55d4e319c48fd063db1cdf5d0fbdd294134873d4"
    "00bc3aa44ff100000102011100040000000701010102010200010102000000000001000000000000000000000000"
    "00000000000001020133000001010103010300010103000000000001000000000000000000000000000000000000";

template <class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const ProtocolError& e) {
    return e.what();
  } catch (const DecodeError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not the library's error: ") + e.what();
  }
  return "accepted";
}

bool refused(const std::string& outcome) {
  return outcome != "accepted" && outcome.rfind("not the library's error", 0) != 0;
}

TEST(HostileTree, UnmergedLeafPastTheTreeIsRefused) {
  const RatchetTree tree = decode_ratchet_tree(from_hex(node_1_lists_leaf_7));
  ASSERT_EQ(tree.leaf_count(), 4u);
  const std::string outcome = refusal([&] { tree.verify(xwing(), bytes("group")); });
  EXPECT_TRUE(refused(outcome)) << outcome;
  EXPECT_NE(outcome.find("unmerged"), std::string::npos) << outcome;
  EXPECT_THROW(tree.resolution(NodeIndex{1}), ProtocolError);
  EXPECT_THROW(tree.filtered_direct_path(LeafIndex{2}), ProtocolError);
}

// A group of four whose root lists leaf 1 as unmerged: member 1 left, and a new member took
// its leaf in a commit without a path. The joiner, device 4, is at leaf 1.
struct FourWithAnUnmergedLeaf {
  World world{31};
  Welcome welcome;
  KeyPackage joiner_package;
  static constexpr std::size_t joiner = 4;

  FourWithAnUnmergedLeaf() {
    for (int i = 0; i < 5; ++i) world.add_device();
    world.create(0);
    world.commit(0, {}, {1, 2, 3});
    CommitOptions remove;
    remove.removes = {LeafIndex{1}};
    world.commit(0, remove);
    joiner_package = world.key_package(joiner);
    CommitOptions add;
    add.adds = {joiner_package};
    add.check_credential = key_bound;
    Group committer = world.group(2);
    const CommitResult result =
        committer.commit(add, world.device(2).signature_key, world.random());
    welcome = *result.welcome;
  }

  const CipherSuite& suite() const { return xwing(); }

  // The Welcome as a sender holding the joiner's key package would make it after changing the
  // GroupInfo: sealed again under the same welcome key, the group secrets encrypted again for
  // the new ciphertext. The GroupInfo keeps its old signature (it is checked after the tree).
  Welcome rewrapped(const std::function<void(GroupInfo&)>& change) {
    const auto& s = suite();
    const Bytes ref = joiner_package.ref(s);
    const auto kept = detail::load_key_package(world.device(joiner).store, ref);
    EXPECT_TRUE(kept.has_value());
    const EncryptedGroupSecrets& mine = welcome.secrets.at(0);
    const auto plain =
        s.decrypt_with_label(kept->init_private_key, "Welcome", welcome.encrypted_group_info,
                             mine.encrypted_group_secrets);
    EXPECT_TRUE(plain.has_value());
    const GroupSecrets secrets = decode_group_secrets(*plain);
    const KeyAndNonce key =
        welcome_key_nonce(s, welcome_secret(s, secrets.joiner_secret, zero_secret(s)));
    const auto info_bytes =
        s.open(key.key.view(), key.nonce.view(), {}, welcome.encrypted_group_info);
    EXPECT_TRUE(info_bytes.has_value());
    GroupInfo info = decode_group_info(*info_bytes);
    change(info);

    Welcome out = welcome;
    out.encrypted_group_info =
        s.seal(key.key.view(), key.nonce.view(), {}, encode_group_info(info));
    out.secrets = {{ref, s.encrypt_with_label(joiner_package.init_key.data, "Welcome",
                                              out.encrypted_group_info, *plain, world.random())}};
    return out;
  }

  // The GroupInfo's tree changed by `change` and the tree hash made to match it.
  Welcome with_tree(const std::function<void(RatchetTree&)>& change) {
    return rewrapped([&](GroupInfo& info) {
      for (auto& ext : info.extensions) {
        if (ext.type != ext_ratchet_tree) continue;
        RatchetTree tree = decode_ratchet_tree(ext.data);
        change(tree);
        ext.data = encode_ratchet_tree(tree);
        info.group_context.tree_hash = tree.tree_hash(suite());
      }
    });
  }

  std::string stage(const Welcome& w) {
    JoinOptions options;
    options.check_credential = key_bound;
    return refusal([&] { stage_welcome(world.device(joiner).store, w, options); });
  }
};

void set_unmerged(RatchetTree& tree, NodeIndex x, std::vector<LeafIndex> unmerged) {
  ParentNode p = tree.parent_node(x) ? *tree.parent_node(x) : ParentNode{};
  if (p.encryption_key.data.empty()) p.encryption_key.data = Bytes(32, 0x5a);
  p.unmerged_leaves = std::move(unmerged);
  tree.set_parent_node(x, std::move(p));
}

TEST(HostileWelcome, RefusesBadTreesAndSigners) {
  FourWithAnUnmergedLeaf f;
  {
    // As sent, and as rewrapped without a change: the joiner accepts both.
    EXPECT_EQ(f.stage(f.welcome), "accepted");
    EXPECT_EQ(f.stage(f.rewrapped([](GroupInfo&) {})), "accepted");
  }
  const NodeIndex root{3};
  const struct {
    const char* name;
    std::function<void(RatchetTree&)> tree;
    std::function<void(GroupInfo&)> info;
  } cases[] = {
      {"root lists a leaf past the tree",
       [&](RatchetTree& t) {
         set_unmerged(t, root, {LeafIndex{1}, LeafIndex{7}});
       },
       nullptr},
      {"root lists a leaf whose node index wraps to leaf 1's",
       [&](RatchetTree& t) {
         set_unmerged(t, root, {LeafIndex{1}, LeafIndex{0x80000001}});
       },
       nullptr},
      {"root lists the last possible leaf index",
       [&](RatchetTree& t) { set_unmerged(t, root, {LeafIndex{0xffffffff}}); }, nullptr},
      {"root lists a leaf twice",
       [&](RatchetTree& t) {
         set_unmerged(t, root, {LeafIndex{1}, LeafIndex{1}});
       },
       nullptr},
      {"root lists its leaves out of order",
       [&](RatchetTree& t) {
         set_unmerged(t, root, {LeafIndex{2}, LeafIndex{1}});
       },
       nullptr},
      {"node 5, below the root, lists a leaf past the tree",
       [&](RatchetTree& t) { set_unmerged(t, NodeIndex{5}, {LeafIndex{7}}); }, nullptr},
      {"node 5 lists a leaf whose node index wraps to leaf 3's",
       [&](RatchetTree& t) { set_unmerged(t, NodeIndex{5}, {LeafIndex{0x80000003}}); }, nullptr},
      {"node 5 lists the blank leaf 3",
       [&](RatchetTree& t) {
         t.remove_leaf(LeafIndex{3});
         set_unmerged(t, NodeIndex{5}, {LeafIndex{3}});
       },
       nullptr},
      {"node 5 lists a leaf that isn't below it",
       [&](RatchetTree& t) { set_unmerged(t, NodeIndex{5}, {LeafIndex{0}}); }, nullptr},
      {"root lists leaf 0 and node 1, between them, doesn't",
       [&](RatchetTree& t) {
         set_unmerged(t, NodeIndex{1}, {});
         set_unmerged(t, root, {LeafIndex{0}, LeafIndex{1}});
       },
       nullptr},
      {"signer past the tree", nullptr, [](GroupInfo& i) { i.signer = LeafIndex{4}; }},
      {"signer whose node index wraps to leaf 0", nullptr,
       [](GroupInfo& i) { i.signer = LeafIndex{0x80000000}; }},
      {"signer at the joiner's own leaf", nullptr, [](GroupInfo& i) { i.signer = LeafIndex{1}; }},
  };
  for (const auto& c : cases) {
    const Welcome w = c.tree ? f.with_tree(c.tree) : f.rewrapped(c.info);
    const std::string outcome = f.stage(w);
    EXPECT_TRUE(refused(outcome)) << c.name << ": " << outcome;
  }
}

// Three members, leaf 3 blank; device 1 receives what "device 0" sends, protected with the
// group's real keys so that only the leaf indexes are wrong.
struct ThreeMembers {
  World world{32};

  ThreeMembers() {
    for (int i = 0; i < 3; ++i) world.add_device();
    world.create(0);
    world.commit(0, {}, {1, 2});
  }

  detail::GroupState state(std::size_t device) {
    const auto record =
        detail::read_record(world.device(device).store, detail::state_key(world.group_id()));
    return detail::decode_state(record->view());
  }

  // A PublicMessage proposal from `sender`, signed by device 0, with a valid membership tag.
  MLSMessage public_proposal(const Proposal& proposal, LeafIndex sender) {
    const detail::GroupState s = state(0);
    FramedContent content;
    content.group_id = s.context.group_id;
    content.epoch = s.context.epoch;
    content.sender = Sender::member(sender);
    content.content_type = ContentType::proposal;
    content.content = encode_proposal(proposal);
    const AuthenticatedContent signed_content =
        sign_content(xwing(), WireFormat::public_message, std::move(content),
                     world.device(0).signature_key, &s.context);
    MLSMessage m;
    m.wire_format = WireFormat::public_message;
    m.body =
        encode_public_message(protect_public(xwing(), signed_content, s.membership_key, s.context));
    return m;
  }

  // A PrivateMessage whose sender data, sealed under the epoch's real sender-data key, names
  // `leaf`; the content itself is noise.
  MLSMessage private_from(LeafIndex leaf) {
    const detail::GroupState s = state(0);
    PrivateMessage m;
    m.group_id = s.context.group_id;
    m.epoch = s.context.epoch;
    m.content_type = ContentType::application;
    m.ciphertext = Bytes(64, 0x33);
    Writer aad;
    aad.opaque(m.group_id);
    aad.u64(m.epoch);
    aad.u8(static_cast<std::uint8_t>(m.content_type));
    Writer sender_data;
    sender_data.u32(leaf.value);
    sender_data.u32(0);
    sender_data.raw(Bytes(4, 0));
    const KeyAndNonce keys = sender_data_keys(xwing(), s.sender_data_secret, m.ciphertext);
    m.encrypted_sender_data =
        xwing().seal(keys.key.view(), keys.nonce.view(), aad.bytes(), sender_data.bytes());
    MLSMessage out;
    out.wire_format = WireFormat::private_message;
    out.body = encode_private_message(m);
    return out;
  }

  // Device 0's commit with a path, its UpdatePath changed by `change`, signed and tagged again.
  MLSMessage commit_with_path(const std::function<void(UpdatePath&)>& change) {
    Group committer = world.group(0);
    CommitOptions options;
    options.force_path = true;
    options.send.wire_format = WireFormat::public_message;
    const CommitResult result =
        committer.commit(options, world.device(0).signature_key, world.random());
    committer.clear_pending_commit();
    const detail::GroupState s = state(0);
    PublicMessage pm = decode_public_message(result.commit.body);
    Commit commit = decode_commit(pm.content.content);
    change(*commit.path);
    pm.content.content = encode_commit(commit);
    AuthenticatedContent resigned = sign_content(xwing(), WireFormat::public_message, pm.content,
                                                 world.device(0).signature_key, &s.context);
    resigned.auth.confirmation_tag = pm.auth.confirmation_tag;
    MLSMessage m;
    m.wire_format = WireFormat::public_message;
    m.body = encode_public_message(protect_public(xwing(), resigned, s.membership_key, s.context));
    return m;
  }
};

TEST(HostileMessage, RefusesLeafIndexesOutsideTheGroup) {
  ThreeMembers f;
  ASSERT_EQ(f.world.group(1).tree().leaf_count(), 4u);
  const auto remove = [](std::uint32_t leaf) { return Proposal{RemoveProposal{LeafIndex{leaf}}}; };
  const struct {
    const char* name;
    std::function<MLSMessage()> message;
  } cases[] = {
      {"remove of the blank leaf 3", [&] { return f.public_proposal(remove(3), LeafIndex{0}); }},
      {"remove of leaf 4, past the tree",
       [&] { return f.public_proposal(remove(4), LeafIndex{0}); }},
      {"remove of a leaf whose node index wraps to leaf 1's",
       [&] { return f.public_proposal(remove(0x80000001), LeafIndex{0}); }},
      {"remove of the last possible leaf index",
       [&] { return f.public_proposal(remove(0xffffffff), LeafIndex{0}); }},
      {"proposal from the blank leaf 3",
       [&] { return f.public_proposal(remove(2), LeafIndex{3}); }},
      {"proposal from a sender whose node index wraps to leaf 0's",
       [&] { return f.public_proposal(remove(2), LeafIndex{0x80000000}); }},
      {"private message from the blank leaf 3", [&] { return f.private_from(LeafIndex{3}); }},
      {"private message from leaf 1000", [&] { return f.private_from(LeafIndex{1000}); }},
      {"private message from a leaf whose node index wraps to leaf 0's",
       [&] { return f.private_from(LeafIndex{0x80000000}); }},
      {"update path one node too long",
       [&] {
         return f.commit_with_path([](UpdatePath& p) {
           UpdatePathNode extra = p.nodes.back();
           extra.encryption_key.data[0] ^= 1;
           p.nodes.push_back(extra);
         });
       }},
      {"update path one node short",
       [&] { return f.commit_with_path([](UpdatePath& p) { p.nodes.pop_back(); }); }},
      {"update path node with a ciphertext too many",
       [&] {
         return f.commit_with_path([](UpdatePath& p) {
           auto& cts = p.nodes.front().encrypted_path_secret;
           cts.push_back(cts.back());
         });
       }},
      {"update path node without its ciphertexts",
       [&] {
         return f.commit_with_path(
             [](UpdatePath& p) { p.nodes.back().encrypted_path_secret.clear(); });
       }},
  };
  for (const auto& c : cases) {
    const MLSMessage m = c.message();
    Group receiver = f.world.group(1);
    const std::string outcome = refusal([&] {
      ProcessOptions options;
      options.check_credential = key_bound;
      receiver.process(m, options);
    });
    EXPECT_TRUE(refused(outcome)) << c.name << ": " << outcome;
  }
  // Nothing the refusals touched keeps the group from working.
  f.world.expect_in_sync();
}

}  // namespace
}  // namespace mls

namespace mls {
namespace {

// A stored group is read back from a file the application keeps: an active member's own leaf
// must be a non-blank leaf of the stored tree, with that leaf's keys.
TEST(HostileStoredGroup, OwnLeafOutsideItsTreeIsRefused) {
  ThreeMembers f;
  Store& store = f.world.device(1).store;
  const Bytes key = detail::state_key(f.world.group_id());
  const struct {
    const char* name;
    std::function<void(detail::GroupState&)> change;
  } cases[] = {
      {"own leaf past the tree", [](detail::GroupState& s) { s.own_leaf = LeafIndex{4}; }},
      {"own leaf wrapping to leaf 1's node",
       [](detail::GroupState& s) { s.own_leaf = LeafIndex{0x80000001}; }},
      {"own leaf blank", [](detail::GroupState& s) { s.own_leaf = LeafIndex{3}; }},
      {"active without keys", [](detail::GroupState& s) { s.keys.reset(); }},
  };
  const detail::GroupState good = f.state(1);
  for (const auto& c : cases) {
    detail::GroupState changed = good;
    c.change(changed);
    store.put(key, detail::encode_state(changed).view());
    EXPECT_THROW(Group::load(store, f.world.group_id()), DecodeError) << c.name;
  }
  store.put(key, detail::encode_state(good).view());
  EXPECT_NO_THROW(Group::load(store, f.world.group_id()));
}

}  // namespace
}  // namespace mls
