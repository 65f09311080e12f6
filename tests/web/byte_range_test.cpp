// Which bytes a GET gets: the Range and If-Range rules of RFC 9110 as a table.
#include "web/byte_range.h"

#include <gtest/gtest.h>

#include "web/http_message.h"

namespace tessora::http {
namespace {

const FileValidators current{"\"v1\"", "Sun, 06 Nov 1994 08:49:37 GMT"};
const FileValidators undated{"\"v1\"", ""};
constexpr auto whole = RangeOutcome::whole;
constexpr auto partial = RangeOutcome::partial;
constexpr auto unsatisfiable = RangeOutcome::unsatisfiable;
constexpr std::nullopt_t none = std::nullopt;

struct Case {
  std::optional<std::string_view> range, ifRange;
  uint64_t size;
  RangeOutcome outcome;
  uint64_t first, length;
  const FileValidators* validators = &current;
};

TEST(ByteRange, AnswersAsRfc9110Says) {
  const Case cases[] = {
      {none, none, 1000, whole, 0, 1000},
      // first-last, open, suffix
      {"bytes=0-499", none, 1000, partial, 0, 500},
      {"bytes=500-999", none, 1000, partial, 500, 500},
      {"bytes=0-0", none, 1000, partial, 0, 1},
      {"bytes=990-", none, 1000, partial, 990, 10},
      {"bytes=999-", none, 1000, partial, 999, 1},
      {"bytes=0-", none, 1000, partial, 0, 1000},
      {"bytes=500-5000", none, 1000, partial, 500, 500},
      {"bytes=-500", none, 1000, partial, 500, 500},
      {"bytes=-5000", none, 1000, partial, 0, 1000},
      // nothing of the file is named
      {"bytes=1000-", none, 1000, unsatisfiable, 0, 0},
      {"bytes=1000-1999", none, 1000, unsatisfiable, 0, 0},
      {"bytes=-0", none, 1000, unsatisfiable, 0, 0},
      // a zero-length file has no first byte; a suffix gets the (empty) whole
      {"bytes=0-", none, 0, unsatisfiable, 0, 0},
      {"bytes=-5", none, 0, whole, 0, 0},
      {none, none, 0, whole, 0, 0},
      // numbers longer than 64 bits mean "beyond any file"
      {"bytes=99999999999999999999999-", none, 1000, unsatisfiable, 0, 0},
      {"bytes=18446744073709551615-", none, 1000, unsatisfiable, 0, 0},
      {"bytes=18446744073709551616-18446744073709551617", none, 1000, unsatisfiable, 0, 0},
      {"bytes=10-99999999999999999999999", none, 1000, partial, 10, 990},
      {"bytes=-99999999999999999999999", none, 1000, partial, 0, 1000},
      // the unit in any case, white space around list elements, empty elements
      {"Bytes=0-9", none, 1000, partial, 0, 10},
      {"bytes= 0-9\t", none, 1000, partial, 0, 10},
      {"bytes=,0-9,", none, 1000, partial, 0, 10},
      // several ranges: the whole file
      {"bytes=0-9,20-29", none, 1000, whole, 0, 1000},
      {"bytes=0-0, -1", none, 1000, whole, 0, 1000},
      {"bytes=5000-,6000-", none, 1000, whole, 0, 1000},
      // malformed: ignored
      {"items=0-9", none, 1000, whole, 0, 1000},
      {"bytes 0-9", none, 1000, whole, 0, 1000},
      {"bytes=5-3", none, 1000, whole, 0, 1000},
      {"bytes=0 -9", none, 1000, whole, 0, 1000},
      {"bytes=", none, 1000, whole, 0, 1000},
      {"bytes=,", none, 1000, whole, 0, 1000},
      {"bytes=-", none, 1000, whole, 0, 1000},
      {"bytes=a-b", none, 1000, whole, 0, 1000},
      {"bytes=+1-2", none, 1000, whole, 0, 1000},
      {"bytes=0x10-", none, 1000, whole, 0, 1000},
      {"bytes=0-9-12", none, 1000, whole, 0, 1000},
      {"bytes=--5", none, 1000, whole, 0, 1000},
      {"bytes=0-9,x", none, 1000, whole, 0, 1000},
      {"", none, 1000, whole, 0, 1000},
      // If-Range: a strong tag or the strong date that is current
      {"bytes=0-9", "\"v1\"", 1000, partial, 0, 10},
      {"bytes=0-9", "\"v0\"", 1000, whole, 0, 1000},
      {"bytes=0-9", "W/\"v1\"", 1000, whole, 0, 1000},
      {"bytes=0-9", "\"v1", 1000, whole, 0, 1000},
      {"bytes=0-9", "Sun, 06 Nov 1994 08:49:37 GMT", 1000, partial, 0, 10},
      {"bytes=0-9", "Sun, 06 Nov 1994 08:49:38 GMT", 1000, whole, 0, 1000},
      {"bytes=0-9", "Sun, 06 Nov 1994 08:49:37 GMT", 1000, whole, 0, 1000, &undated},
      {"bytes=0-9", "", 1000, whole, 0, 1000},
      {none, "\"v1\"", 1000, whole, 0, 1000},
      // a changed file is sent whole, even where the range would not fit it
      {"bytes=5000-", "\"v0\"", 1000, whole, 0, 1000},
      {"bytes=5000-", "\"v1\"", 1000, unsatisfiable, 0, 0},
  };
  for (auto& c : cases) {
    auto plan = planRange(c.range, c.ifRange, c.size, *c.validators);
    auto label = std::string(c.range.value_or("(no Range)")) + " | " + std::string(c.ifRange.value_or("(no If-Range)")) +
                 " | size " + std::to_string(c.size);
    EXPECT_EQ(plan.outcome, c.outcome) << label;
    EXPECT_EQ(plan.total, c.size) << label;
    if (c.outcome != unsatisfiable) {
      EXPECT_EQ(plan.first, c.first) << label;
      EXPECT_EQ(plan.length, c.length) << label;
    }
  }
}

TEST(ByteRange, ValidatorsFollowTheFile) {
  FileStamp stamp{2049, 131, 1000, 784111777, 250};
  auto v = validatorsOf(stamp, 784111778);
  EXPECT_EQ(v.lastModified, "Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_GE(v.etag.size(), 2u);
  EXPECT_EQ(v.etag.front(), '"');
  EXPECT_EQ(v.etag.back(), '"');
  // Within the second of the change a later change could keep the date: no date then.
  EXPECT_EQ(validatorsOf(stamp, 784111777).lastModified, "");
  EXPECT_EQ(validatorsOf(stamp, 784111777).etag, v.etag);
  // Any change of the file gives another tag.
  for (auto changed : {FileStamp{2049, 131, 1001, 784111777, 250}, FileStamp{2049, 131, 1000, 784111777, 251},
                       FileStamp{2049, 132, 1000, 784111777, 250}, FileStamp{2050, 131, 1000, 784111777, 250},
                       FileStamp{2049, 131, 1000, 784111778, 250}})
    EXPECT_NE(validatorsOf(changed, 784111790).etag, v.etag);
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(ByteRange, UnsatisfiableAnswerNamesTheSize) {
  auto get = unsatisfiableRange(1000, false);
  EXPECT_EQ(get.substr(0, get.find("\r\n")), "HTTP/1.1 416 Range Not Satisfiable");
  EXPECT_NE(get.find("\r\nContent-Range: bytes */1000\r\n"), std::string::npos);
  EXPECT_NE(get.find("\r\nAccept-Ranges: bytes\r\n"), std::string::npos);
  auto head = unsatisfiableRange(1000, true);
  EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4));
}

}  // namespace
}  // namespace tessora::http
