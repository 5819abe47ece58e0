// The sample formats' short names (they appear in refusals), sizes and which ones stream.
#include <gtest/gtest.h>

#include "audio/device.h"

namespace audio {
namespace {

TEST(SampleFormat, NamesSizesAndSupport) {
  struct Case {
    SampleFormat format;
    const char* name;
    std::size_t bytes;
    bool supported;
  };
  const Case cases[] = {
      {SampleFormat::i8, "i8", 1, false},           {SampleFormat::i16, "i16", 2, true},
      {SampleFormat::i24, "i24", 3, false},         {SampleFormat::i32, "i32", 4, true},
      {SampleFormat::i64, "i64", 8, false},         {SampleFormat::u8, "u8", 1, false},
      {SampleFormat::u16, "u16", 2, true},          {SampleFormat::u24, "u24", 3, false},
      {SampleFormat::u32, "u32", 4, false},         {SampleFormat::u64, "u64", 8, false},
      {SampleFormat::f32, "f32", 4, true},          {SampleFormat::f64, "f64", 8, false},
      {SampleFormat::dsd_u8, "dsd_u8", 1, false},   {SampleFormat::dsd_u16, "dsd_u16", 2, false},
      {SampleFormat::dsd_u32, "dsd_u32", 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_name(c.format), c.name);
    EXPECT_EQ(sample_bytes(c.format), c.bytes) << c.name;
    EXPECT_EQ(format_supported(c.format), c.supported) << c.name;
  }
}

TEST(SampleFormat, BuffersShowTheirSamplesOnlyAsTheirOwnType) {
  alignas(4) std::byte raw[8] = {};
  InputBuffer in{SampleFormat::i16, raw};
  EXPECT_EQ(in.samples<std::int16_t>().size(), 4u);
  EXPECT_TRUE(in.samples<std::uint16_t>().empty());
  EXPECT_TRUE(in.samples<float>().empty());
  OutputBuffer out{SampleFormat::f32, raw};
  EXPECT_EQ(out.samples<float>().size(), 2u);
  EXPECT_TRUE(out.samples<std::int32_t>().empty());
}

TEST(HostNames, AreTheLayersOwn) {
  EXPECT_EQ(host_name(HostId::alsa), "ALSA");
  EXPECT_EQ(host_name(HostId::pulseaudio), "PulseAudio");
}

}  // namespace
}  // namespace audio
