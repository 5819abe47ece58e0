// The own chain as the settings screen shows it: who signed each entry (the device's name as
// it stood before the entry, the recovery key, or "a device"), the body's members as written,
// and the account after each entry.
#include "core/app/account_chain.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/client/handles/handles.h"
#include "tests/support/test_chain.h"

namespace corvane::app {
namespace {

using client::handles::hex;
namespace op = identity::op;

std::set<std::string> keys_of(const Json& o) {
  std::set<std::string> out;
  for (const auto& [k, v] : o.items()) out.insert(k);
  return out;
}

client::devices::OwnChain replayed(const identity::Chain& chain) {
  return {chain, identity::validate_chain(chain)};
}

class ChainView : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1: the laptop renames itself while it adds a second device that has no name.
    t.append(
        t.dev1,
        {op::add_device(test::pub(t.dev1), "work laptop"), op::add_device(test::pub(t.dev2), "")},
        1010);
    // 2: signed by the nameless device.
    t.append(t.dev2, {op::set_handle("ann2.hs1.test")}, 1020);
    // 3: the recovery key confirms everything and commits to the next one.
    t.append(t.recovery1, {op::set_recovery(test::commitment(t.recovery2))}, 1030);
  }

  test::TestChain t{"hs1.test", "ann.hs1.test", 1000};
};

TEST_F(ChainView, EachEntryShowsItsBodyItsSignerAndTheAccountAfterIt) {
  const client::devices::OwnChain chain = replayed(t.chain);
  const Json view = chain_view_json("qd:own", chain);
  EXPECT_EQ(keys_of(view), (std::set<std::string>{"entries", "id"}));
  EXPECT_EQ(view["id"], "qd:own");
  ASSERT_EQ(view["entries"].size(), 4u);

  struct Expected {
    std::string by;
    bool by_recovery;
    std::string handle;
    std::size_t devices;
    unsigned recovery_uses;
  } expected[] = {
      {"laptop", false, "ann.hs1.test", 1, 0},     // the genesis names its device after it
      {"laptop", false, "ann.hs1.test", 2, 0},     // the name before the rename
      {"a device", false, "ann2.hs1.test", 2, 0},  // a device without a name
      {"recovery key", true, "ann2.hs1.test", 2, 1},
  };
  const std::set<std::string> members{"by",  "by_recovery", "hash",  "ops", "prev",
                                      "seq", "signer",      "state", "ts"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const Json& e = view["entries"][i];
    const Json body = Json::parse(t.chain[i].b);
    EXPECT_EQ(keys_of(e), members);
    EXPECT_EQ(e["seq"], i);
    EXPECT_EQ(e["ts"], 1000 + 10 * i);
    EXPECT_EQ(e["ops"], body["ops"]);
    EXPECT_EQ(e["prev"], i == 0 ? Json(nullptr) : body["prev"]);
    EXPECT_EQ(e["hash"], hex(chain.steps[i].state.digest));
    EXPECT_EQ(e["signer"], hex(*t.chain[i].k));
    EXPECT_EQ(e["by"], expected[i].by);
    EXPECT_EQ(e["by_recovery"], expected[i].by_recovery);
    EXPECT_EQ(e["state"], (Json{{"devices", expected[i].devices},
                                {"handle", expected[i].handle},
                                {"home", "hs1.test"},
                                {"recovery_uses", expected[i].recovery_uses}}));
  }
  EXPECT_EQ(view["entries"][0]["signer"], hex(test::pub(t.dev1)));
  EXPECT_EQ(view["entries"][3]["signer"], hex(test::pub(t.recovery1)));
}

// The records are the server's text: a body that doesn't read, an entry that names no
// signer or lists of different lengths still give a view.
TEST_F(ChainView, RecordsThatDoNotReadStillShow) {
  client::devices::OwnChain chain = replayed(t.chain);
  chain.entries[1].b = "{\"seq\": 1,";  // cut short
  chain.entries[2].b = "[1, 2]";        // JSON, but no object
  chain.entries[2].k.reset();
  chain.entries[2].kid = "device-2";
  chain.steps.pop_back();

  const Json view = chain_view_json("qd:own", chain);
  ASSERT_EQ(view["entries"].size(), 3u);
  for (std::size_t i : {1u, 2u})
    for (const char* key : {"seq", "ts", "prev", "ops"})
      EXPECT_TRUE(view["entries"][i][key].is_null()) << i << " " << key;
  EXPECT_EQ(view["entries"][1]["by"], "laptop");
  EXPECT_TRUE(view["entries"][2]["signer"].is_null());
  EXPECT_EQ(view["entries"][2]["by"], "a device");
  EXPECT_EQ(view["entries"][1]["hash"], hex(signed_::digest(chain.entries[1])));

  chain.entries.resize(1);
  EXPECT_EQ(chain_view_json("qd:own", chain)["entries"].size(), 1u);
  EXPECT_EQ(chain_view_json("qd:own", {})["entries"], Json::array());
}

// A device renamed by an entry another device signed is shown, for its own later entries,
// under its new name; a nameless device that names itself is still nameless when it signs.
TEST_F(ChainView, LaterEntriesUseTheNameTheSignerHasBeforeThem) {
  t.append(t.dev2, {op::add_device(test::pub(t.dev2), "tablet")}, 1040);
  t.append(t.dev1, {op::add_device(test::pub(t.dev2), "phone")}, 1050);
  t.append(t.dev2, {op::set_home("hs2.test")}, 1060);
  const Json view = chain_view_json("qd:own", replayed(t.chain));
  ASSERT_EQ(view["entries"].size(), 7u);
  EXPECT_EQ(view["entries"][4]["by"], "a device");
  EXPECT_EQ(view["entries"][5]["by"], "work laptop");
  EXPECT_EQ(view["entries"][6]["by"], "phone");
  EXPECT_EQ(view["entries"][6]["state"]["home"], "hs2.test");
}

}  // namespace
}  // namespace corvane::app
