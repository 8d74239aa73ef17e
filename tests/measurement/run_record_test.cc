#include "measurement/run_record.h"

#include <string>

#include "gtest/gtest.h"

namespace {

// The writer is checked against bytes laid out by hand, little-endian, so
// that the reader's tests, which build their input with it, rest on the
// format itself.
std::string u32(uint32_t v) {
  return std::string{
      static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
      static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
}

TEST(RunRecordWriterTest, EmptyRecordIsItsIdentifierAndTwoZeroCounts) {
  EXPECT_EQ(RunRecordWriter(0x01020304).bytes(),
            u32(0x01020304) + u32(0) + u32(0));
}

TEST(RunRecordWriterTest, EntriesFollowTheLayoutByteForByte) {
  // 1.5 is 0x3FF8000000000000, 0.25 is 0x3FD0000000000000.
  const std::string f15 = std::string(6, '\0') + "\xf8\x3f";
  const std::string f025 = std::string(6, '\0') + "\xd0\x3f";
  const std::string expected =
      u32(7) + u32(1) +                                       // id, avg
      u32(2) + u32(3) + std::string("ab\0", 3) +              // ndx, len, name
      u32(5) + f15 + u32(6) + f025 +                          // samples
      u32(1) +                                                // dst
      u32(2) + u32(2) + std::string("h\0", 2) + f025 + f15 +  // ..., shape
      u32(2) +                                                // bin
      u32(0) + f15 + f025 +                                   // block 0
      u32(9) + f025 + std::string(8, '\0');  // block 1, padded with 0.0
  EXPECT_EQ(RunRecordWriter(7)
                .addAvg("ab", {{5, 1.5}, {6, 0.25}})
                .addDst("h", 0.25, 1.5, {{0, {1.5, 0.25}}, {9, {0.25}}})
                .bytes(),
            expected);
}

TEST(RunRecordWriterTest, RawNameFieldsAreWrittenAsGiven) {
  EXPECT_EQ(RunRecordWriter(1).addAvgRawName("xyz", {}).bytes(),
            u32(1) + u32(1) + u32(0) + u32(3) + "xyz" + u32(0));
  EXPECT_EQ(RunRecordWriter(1).addDstRawName("", 0.0, 0.0, {}, 3).bytes(),
            u32(1) + u32(0) + u32(1) + u32(0) + u32(0) + std::string(16, '\0') +
                u32(3));
}

}  // namespace
