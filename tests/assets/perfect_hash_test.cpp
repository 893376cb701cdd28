// The hash-and-displace layout: every key in a slot of its own, found again by the lookup rule.

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/perfect_hash.h"

namespace pelio {
namespace {

// Keys shaped like a built web UI: the pages, the chunks, the map and 109 flags.
std::vector<std::string> web_ui_keys() {
  // These 14 fixed names and the 109 flags below make the 123 keys that PlacesAWebUiSizedSetOfKeys
  // asserts.
  std::vector<std::string> keys = {"/index.html", "/app-icon.png", "/geo/countries-110m.json",
                                   "/assets/index-B2xQ9aLm.js", "/assets/index-C7yT1pZa.css",
                                   "/assets/App-D4kR2sWe.js", "/assets/MobileApp-E9uJ5nBv.js",
                                   "/assets/TVApp-F3hG8mCx.js", "/assets/TVApp-G6tY0qLs.css",
                                   "/assets/UpdateModal-H1jK4vNb.js", "/assets/useAppInit-J8lP3oIu.js",
                                   "/assets/sun-K5zX7cVm.js", "/vite.svg", "/tauri.svg"};
  std::istringstream codes(
      "ae al am ar at au az ba bd be bg bh bn br bs by ca ch cl cn co cr cu cy cz de dk do dz ec ee eg es et fi fr gb "
      "ge gh gr hk hr hu id ie il in ir is it jm jp ke kh kr kw kz la lk lt lu lv ly ma md me mk mm mn mo mt mx my ng "
      "nl no np nz om other pa pe ph pk pl pr pt qa ro rs ru sa se sg si sk th tn tr tw tz ua ug us uy uz ve vn za");
  // Codes are split at whitespace, so each piece of the literal above must end in a space; without
  // it "gb" and "ge" would join into one code.
  for (std::string code; codes >> code;) keys.push_back("/flags/" + code + ".svg");
  return keys;
}

// Checks a layout from both sides: slot_keys gives the key index for a slot, and the lookup rule
// must lead from that key back to the same slot. A failed ASSERT here leaves only this helper, and
// the caller goes on.
void expect_every_key_in_its_own_slot(const std::vector<std::string>& keys) {
  const auto layout = build_perfect_hash(keys);
  ASSERT_TRUE(layout.has_value()) << keys.size() << " keys";
  // One displacement for every five keys, rounded up: 123 keys give 127 / 5 = 25.
  EXPECT_EQ(layout->displacements.size(), (keys.size() + 4) / 5);
  ASSERT_EQ(layout->slot_keys.size(), keys.size());
  // A set drops duplicates, so an equal size means no key index is used twice.
  EXPECT_EQ(std::set<std::size_t>(layout->slot_keys.begin(), layout->slot_keys.end()).size(), keys.size());
  const auto slot_count = static_cast<std::uint32_t>(keys.size());
  for (std::uint32_t slot = 0; slot < slot_count; ++slot) {
    const std::string& key = keys[layout->slot_keys[slot]];
    // The lookup needs only the hash key, the displacements and the slot count, not the list of
    // keys.
    EXPECT_EQ(asset_key_slot(hash_asset_key(key, layout->hash_key), layout->displacements, slot_count), slot) << key;
  }
}

TEST(PerfectHash, PlacesAWebUiSizedSetOfKeys) {
  const auto keys = web_ui_keys();
  ASSERT_EQ(keys.size(), 123u);
  expect_every_key_in_its_own_slot(keys);
}

TEST(PerfectHash, PlacesSmallAndLargeSets) {
  // Sizes around the step of five: 1, 2 and 5 keys need one displacement, 6 need two, 1000 need
  // 200.
  for (std::size_t count : {1u, 2u, 5u, 6u, 1000u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) keys.push_back("/assets/chunk-" + std::to_string(i) + ".js");
    expect_every_key_in_its_own_slot(keys);
  }
}

TEST(PerfectHash, TheSameKeysGiveTheSameLayout) {
  const auto keys = web_ui_keys();
  const auto a = build_perfect_hash(keys);
  const auto b = build_perfect_hash(keys);
  // Both must hold a layout before they are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hash_key, b->hash_key);
  EXPECT_EQ(a->displacements, b->displacements);
  EXPECT_EQ(a->slot_keys, b->slot_keys);
}

TEST(PerfectHash, RefusesWhatCannotBePlaced) {
  // No keys means no layout, not an empty one.
  EXPECT_FALSE(build_perfect_hash({}).has_value());
  // Equal keys hash alike under any hash key and can never get separate slots, so the build must
  // give up.
  const std::vector<std::string> twice = {"/index.html", "/index.html"};
  EXPECT_FALSE(build_perfect_hash(twice).has_value());
}

}  // namespace
}  // namespace pelio
