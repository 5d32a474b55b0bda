// How outside text is printed: every class of byte that must not reach a terminal raw, each
// shown escaped, the $'...' form read back by bash to the very bytes, and plain names as they are.
#include "archive/shown_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/common/process.h"
#include "tests/common/scratch_dir.h"
#include "tests/common/test_common.h"

namespace {

using ombrel::text::needsQuoting;
using ombrel::text::quoted;
using ombrel::text::shown;
using ombrel::text::withoutControls;

struct Row {
  const char* name;
  std::string text;
  std::string expected;  // what shown() prints
};

const Row ROWS[] = {
    {"Plain", "top/a.yaml", "top/a.yaml"},
    {"InnerBlank", "my file.yaml", "my file.yaml"},
    {"Utf8", "top/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x99\x82",
     "top/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x99\x82"},
    {"Empty", "", ""},
    {"Newline", "top/a\nb", "$'top/a\\nb'"},
    {"TabAndCr", "a\tb\rc", "$'a\\tb\\rc'"},
    {"OtherC0",
     std::string("a\x01"
                 "b\x1f",
                 4) +
         std::string(1, '\0'),
     "$'a\\x01b\\x1f\\x00'"},
    {"Del", "a\x7f", "$'a\\x7f'"},
    {"C1",
     "a\xc2\x85"
     "b\xc2\x9b",
     "$'a\\xc2\\x85b\\xc2\\x9b'"},
    {"C1Edge", "\xc2\xa0", "\xc2\xa0"},  // U+00A0 is no control
    {"StrayContinuation", "a\x80", "$'a\\x80'"},
    {"CutShort", "a\xe2\x82", "$'a\\xe2\\x82'"},
    {"Overlong", "\xc0\xaf\xe0\x80\xaf", "$'\\xc0\\xaf\\xe0\\x80\\xaf'"},
    {"LoneSurrogate", "\xed\xa0\x80", "$'\\xed\\xa0\\x80'"},
    {"PastUnicode", "\xf4\x90\x80\x80", "$'\\xf4\\x90\\x80\\x80'"},
    {"OscTitle", "\x1b]0;owned\x07", "$'\\e]0;owned\\x07'"},
    {"ClearScreen", "\x1b[2J\x1b[H", "$'\\e[2J\\e[H'"},
    {"OnlyBlanks", "   ", "$'   '"},
    {"LeadingBlank", " a", "$' a'"},
    {"TrailingBlank", "a ", "$'a '"},
    {"LooksQuoted", "$'x'", "$'$\\'x\\''"},
    {"QuoteAndBackslashEscaped", "it's\\\n", "$'it\\'s\\\\\\n'"},
    {"QuoteAndBackslashPlain", "it's\\", "it's\\"},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ShownText : public ::testing::TestWithParam<Row> {};

TEST_P(ShownText, IsShownSoAndReadsBack) {
  const Row& row = GetParam();
  EXPECT_EQ(shown(row.text), row.expected);
  EXPECT_EQ(needsQuoting(row.text), row.expected != row.text);
  const std::string out = shown(row.text);
  for (const unsigned char c : out) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << row.name;
  EXPECT_EQ(withoutControls(out), out) << "shown text is left as it is";
  // bash reads the $'...' form back to the bytes (a NUL ends a bash string: not asked).
  if (needsQuoting(row.text) && row.text.find('\0') == std::string::npos) {
    const ombrel_test::ScratchDir scratch;
    const ombrel_test::ProcessResult r =
        ombrel_test::runProcess({"/bin/bash", "-c", "printf %s " + out}, scratch / "out", "");
    ASSERT_TRUE(ombrel_test::succeeded(r)) << out;
    EXPECT_EQ(ombrel_test::readText(scratch / "out"), row.text) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ShownText, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(ShownText, QuotedTakesTheQuoteOrItsOwnForm) {
  EXPECT_EQ(quoted("top/a"), "'top/a'");
  EXPECT_EQ(quoted("top/a", '"'), "\"top/a\"");
  EXPECT_EQ(quoted("a\nb"), "$'a\\nb'");
}

TEST(ShownText, WithoutControlsEscapesOnlyTheBytes) {
  EXPECT_EQ(withoutControls("member a\\nb and \x1b[2J\xc2\x85\xff"),
            "member a\\nb and \\x1b[2J\\xc2\\x85\\xff");
  EXPECT_EQ(withoutControls("plain caf\xc3\xa9"), "plain caf\xc3\xa9");
}

}  // namespace
