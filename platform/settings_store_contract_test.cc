// What the settings store promises on both systems, over the place each
// system's test gives (settings_test_place.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings_store.h"
#include "platform/settings_test_place.h"

namespace vyr {
namespace {

// Exercises the settings store through its public interface alone: settings that are missing,
// values of both kinds written and read back, writes that must be refused, and two stores taking
// turns on the same settings. Each test makes its own SettingsTestPlace and opens its stores on
// that path. What was stored is mostly judged through a second store opened afterwards, since the
// writer's own snapshot would not prove it. Sorted lets names be compared without regard to the
// order they are stored in.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SettingsStoreContract, MissingSettingsDoNotOpenAndCreateMakesThemEmpty) {
  const SettingsTestPlace place;
  SettingsStore store;
  std::string error;
  EXPECT_FALSE(SettingsExist(place.path()));
  EXPECT_FALSE(store.Open(place.path(), &error));
  // rfind with position 0 can match only at the start, so this is a prefix check; whatever reason
  // follows the path may differ between systems.
  EXPECT_EQ(error.rfind("cannot read " + place.path(), 0), 0u) << error;
  // A failed Open must not have created the settings as a side effect.
  EXPECT_FALSE(SettingsExist(place.path()));

  ASSERT_TRUE(store.OpenOrCreate(place.path(), &error)) << error;
  EXPECT_TRUE(SettingsExist(place.path()));
  EXPECT_EQ(store.path(), place.path());
  EXPECT_TRUE(store.ValueNames().empty());
  EXPECT_TRUE(store.Problems().empty());
  EXPECT_FALSE(store.HasValue("anything"));
  EXPECT_FALSE(store.Read("anything").has_value());
  SettingsStore again;
  EXPECT_TRUE(again.Open(place.path(), &error)) << error;
}

TEST(SettingsStoreContract, EveryKindRoundTrips) {
  const SettingsTestPlace place;
  // INT32_MAX and INT32_MIN are the ends of the range, and the negative values show that the sign
  // survives storage.
  const std::vector<std::pair<std::string, int32_t>> integers = {
      {"zero", 0},        {"one", 1},         {"minus_five", -5},
      {"max", INT32_MAX}, {"min", INT32_MIN}, {"flag_off", 0}};
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"empty", ""},
      {"plain", "COM3"},
      {"quotes", "say \"hi\" and 'bye'"},
      {"backslashes", "C:\\dir\\file.txt \\n"},
      {"controls", "line1\nline2\r\n\ttab\x01\x7f end"},
      {"cyrillic", "Подключение к Интернету"},
      {"hash", "a # not a comment"},
  };
  SettingsStore writer;
  std::string error;
  ASSERT_TRUE(writer.OpenOrCreate(place.path(), &error)) << error;
  for (const auto& [name, value] : integers) {
    ASSERT_TRUE(writer.WriteInteger(name, value, &error)) << error;
  }
  for (const auto& [name, value] : texts) {
    ASSERT_TRUE(writer.WriteText(name, value, &error)) << error;
  }
  // Overwriting keeps one value per name.
  ASSERT_TRUE(writer.WriteInteger("one", 1, &error)) << error;

  SettingsStore reader;
  ASSERT_TRUE(reader.Open(place.path(), &error)) << error;
  // A second line for "one" in the file would show here as a duplicate, not as another entry in
  // the count below. The message is evaluated only on failure, so [0] is not read from an empty
  // list.
  EXPECT_TRUE(reader.Problems().empty()) << reader.Problems()[0];
  for (const auto& [name, value] : integers) {
    const auto v = reader.Read(name);
    ASSERT_TRUE(v.has_value()) << name;
    EXPECT_EQ(v->kind, SettingKind::kInteger) << name;
    EXPECT_EQ(v->integer, value) << name;
  }
  for (const auto& [name, value] : texts) {
    const auto v = reader.Read(name);
    ASSERT_TRUE(v.has_value()) << name;
    EXPECT_EQ(v->kind, SettingKind::kText) << name;
    EXPECT_EQ(v->text, value) << name;
  }
  EXPECT_EQ(reader.ValueNames().size(), integers.size() + texts.size());
  // Compares the order as well as the names, with the writer's snapshot as its last write left it.
  EXPECT_EQ(writer.ValueNames(), reader.ValueNames()) << "the writer reads what it wrote";
}

TEST(SettingsStoreContract, WritesWithoutFitTextOrOpenSettingsFailAndChangeNothing) {
  const SettingsTestPlace place;
  SettingsStore unopened;
  std::string error;
  EXPECT_FALSE(unopened.WriteInteger("a", 2, &error));
  EXPECT_FALSE(error.empty());

  SettingsStore store;
  ASSERT_TRUE(store.OpenOrCreate(place.path(), &error)) << error;
  ASSERT_TRUE(store.WriteInteger("a", 1, &error)) << error;
  // 0xC3 announces a two-byte sequence, but the space after it is no continuation byte; 0xFF below
  // cannot begin any sequence.
  EXPECT_FALSE(store.WriteText("a", "bad \xC3 utf8", &error));
  EXPECT_EQ(error, "text for a is not valid UTF-8");
  EXPECT_FALSE(store.WriteText("a", "\xFF\xFE", &error));
  EXPECT_EQ(error, "text for a is not valid UTF-8");
  error.clear();
  // WriteInteger checks nothing itself, so this refusal comes from Store.
  EXPECT_FALSE(store.WriteInteger("", 2, &error));
  EXPECT_EQ(error, "unfit value name ''");

  SettingsStore again;
  ASSERT_TRUE(again.Open(place.path(), &error)) << error;
  EXPECT_EQ(again.ValueNames(), std::vector<std::string>{"a"});
  EXPECT_EQ(again.Read("a")->integer, 1);
}

TEST(SettingsStoreContract, WriteSeesOtherWritersChanges) {
  const SettingsTestPlace place;
  SettingsStore first, second;
  ASSERT_TRUE(first.OpenOrCreate(place.path()));
  ASSERT_TRUE(second.Open(place.path()));
  ASSERT_TRUE(first.WriteInteger("a", 1));
  ASSERT_TRUE(second.WriteInteger("b", 2));  // second's snapshot predates "a"
  // The "a" can have come only from the fresh read that follows second's write.
  EXPECT_EQ(Sorted(second.ValueNames()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(second.Read("a")->integer, 1);
}

}  // namespace
}  // namespace vyr
