// Module argument texts as both sound servers write them, and the description put into them.
#include <gtest/gtest.h>

#include "audio/pulse/module_arguments.h"

namespace tamberlync::audio::pulse {
namespace {

const std::string kNew = "tamberlync (VB-Audio Virtual Cable)";

struct DescriptionCase {
  const char* name;
  std::string text;
  std::string key;
  std::string want;
};

TEST(ModuleArguments, DescriptionIsSetAndEverythingElseKept) {
  const DescriptionCase cases[] = {
      {"quoted list, as the README and the bench write it",
       "sink_name=cable_in rate=48000 sink_properties='device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'",
       "sink_properties",
       "sink_name=cable_in rate=48000 sink_properties='device.description=\"" + kNew + "\"'"},
      {"escaped spaces in an unquoted list, as PulseAudio's own scripts write it",
       "sink_name=cable_in sink_properties=device.description=\"CABLE\\ Input\\ (VB-Audio\\ Virtual\\ Cable)\" "
       "channels=2",
       "sink_properties",
       "sink_name=cable_in sink_properties='device.description=\"" + kNew + "\"' channels=2"},
      {"other properties and their order kept as written",
       "sink_properties='device.icon_name=audio-card device.description=\"Old Name\" x=1'", "sink_properties",
       "sink_properties='device.icon_name=audio-card x=1 device.description=\"" + kNew + "\"'"},
      {"no property list: one is added", "source_name=cable_out master=cable_in.monitor", "source_properties",
       "source_name=cable_out master=cable_in.monitor source_properties='device.description=\"" + kNew + "\"'"},
      {"empty argument", "", "sink_properties", "sink_properties='device.description=\"" + kNew + "\"'"},
      {"only the named list changes",
       "source_properties=device.description=Mine sink_properties='device.description=\"Other\"'", "source_properties",
       "source_properties='device.description=\"" + kNew + "\"' sink_properties='device.description=\"Other\"'"},
  };
  for (const auto& c : cases) {
    auto got = with_description(c.text, c.key, kNew);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
    // Read back, the list holds the new description once.
    auto list = argument_value(*got, c.key);
    ASSERT_TRUE(list) << c.name;
    auto properties = parse_arguments(*list);
    ASSERT_TRUE(properties) << c.name << ": " << properties.error();
    int descriptions = 0;
    for (const auto& p : *properties) {
      if (p.key == "device.description") {
        ++descriptions;
        EXPECT_EQ(p.value, kNew) << c.name;
      }
    }
    EXPECT_EQ(descriptions, 1) << c.name;
  }
}

TEST(ModuleArguments, TextsThatCannotBeWrittenBackAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"sink_name=cable_in channels", "not a key=value pair: channels"},
      {"sink_properties='device.description=\"open", "unclosed quote in: sink_properties='device.description=\"open"},
      {"sink_properties=\"a='x' b=\\\"y\\\"\"", "a value holding both kinds of quotes cannot be written back: a='x' "
                                                "b=\"y\" device.description=\"" + kNew + "\""},
  };
  for (const auto& [text, error] : cases) {
    auto got = with_description(text, "sink_properties", kNew);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), error) << text;
  }
}

TEST(ModuleArguments, ValuesAreReadWithoutTheirQuotes) {
  const std::string text = "source_name=cable_out master=cable_in.monitor\n  channels=1 name='a b' other=\"c\\\"d\"";
  EXPECT_EQ(argument_value(text, "master"), "cable_in.monitor");
  EXPECT_EQ(argument_value(text, "channels"), "1");
  EXPECT_EQ(argument_value(text, "name"), "a b");
  EXPECT_EQ(argument_value(text, "other"), "c\"d");
  EXPECT_EQ(argument_value(text, "sink"), std::nullopt);
  // PipeWire's own modules take a different form; nothing is read from them.
  EXPECT_EQ(argument_value("{\n  nice.level = -11\n}", "nice.level"), std::nullopt);
}

}  // namespace
}  // namespace tamberlync::audio::pulse
