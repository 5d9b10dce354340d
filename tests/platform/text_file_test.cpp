/*
 * Writes byte strings to a scratch file and reads them back through TextReader, comparing the
 * lines and the flags for a byte order mark and for wide text. A UTF-8 mark is dropped from the
 * first line; a UTF-16 mark stays in it and sets not_text().
 */
#include "platform/text_file.h"

#include <gtest/gtest.h>

#include "harness/harness.h"

namespace brimlet {
namespace {

TEST(TextFile, LinesMarksAndWideFiles) {
  using V = std::vector<std::string>;
  test::ScratchDir dir;
  const std::string huge(200000, 'h');  // longer than one read
  struct {
    std::string content;
    V lines;
    bool bom;
    bool wide;
  } cases[] = {
      {"a\nb\r\nc", {"a", "b", "c"}, false, false},
      {"\xEF\xBB\xBF" "file: a b\n", {"file: a b"}, true, false},
      {"\xEF\xBB\xBF", {}, true, false},
      {"\xEF\xBB", {"\xEF\xBB"}, false, false},
      {"x\xEF\xBB\xBF\n", {"x\xEF\xBB\xBF"}, false, false},  // only at the start
      {"\xFF\xFE" "a", {"\xFF\xFE" "a"}, false, true},
      {"\xFE\xFF", {"\xFE\xFF"}, false, true},
      {"\n\n", {"", ""}, false, false},
      {huge + "\n" + huge, {huge, huge}, false, false},
      {"", {}, false, false},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file, so the reader is opened after the write.
    dir.write("f", c.content);
    TextReader reader(dir.file("f"));
    ASSERT_TRUE(reader.is_open());
    V lines;
    std::string line;
    while (reader.next(line)) lines.push_back(line);
    // Twenty bytes name the case without printing the 400001 of the huge one.
    EXPECT_EQ(lines, c.lines) << c.content.substr(0, 20);
    EXPECT_EQ(reader.had_byte_order_mark(), c.bom) << c.content.substr(0, 20);
    EXPECT_EQ(reader.not_text(), c.wide) << c.content.substr(0, 20);
  }
  EXPECT_FALSE(TextReader(dir.file("missing")).is_open());
}

}  // namespace
}  // namespace brimlet
