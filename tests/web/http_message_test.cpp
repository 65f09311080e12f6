#include "web/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessora::http {
namespace {

TEST(HttpParse, RequestLineAndHeaders) {
  // Header names are folded to lower case and values trimmed. Host and HOST therefore share one
  // entry, and the line without a colon is dropped, which leaves two headers.
  auto r = parseRequest("POST /upload?name=a.txt HTTP/1.1\r\nHost: x\r\nX-File-Name:  b.txt \r\nHOST: y\r\nnocolon",
                        "body");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/upload?name=a.txt");
  EXPECT_EQ(r->route, "/upload");
  EXPECT_EQ(r->header("host"), "y");  // a later duplicate wins
  EXPECT_EQ(r->header("x-file-name"), "b.txt");
  EXPECT_EQ(r->headers.size(), 2u);
  EXPECT_EQ(r->leftover, "body");
}

TEST(HttpParse, OddRequestLines) {
  struct Case {
    std::string block;
    bool parses;
    std::string method, path;
  } cases[] = {
      {"GET", true, "GET", "/"},
      {"  \r\n\nGET   /index.html   HTTP/1.1", true, "GET", "/index.html"},
      {"get /x\nA: b", true, "get", "/x"},  // methods are compared as sent
      {"", false, "", ""},
      {" \r\n \t\r\n", false, "", ""},
      {"GET /\xff\xfe", false, "", ""},  // not UTF-8: an empty block
  };
  for (auto& c : cases) {
    auto r = parseRequest(c.block, "");
    // The assertion must come before the dereferences below: a wrongly rejected block ends the
    // test here instead of reading an empty result.
    ASSERT_EQ(bool(r), c.parses) << c.block;
    if (!r) continue;
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->path, c.path);
  }
}

TEST(HttpParse, HeaderEndAcrossPieces) {
  EXPECT_FALSE(findHeaderEnd("GET / HTTP/1.1\r\n\r"));
  // The offset is where the blank-line sequence starts, not where the body does: "GET /" is 5
  // bytes, so the body begins at 5 + 4 = 9.
  EXPECT_EQ(findHeaderEnd("GET /\r\n\r\nxyz"), 5u);
}

TEST(HttpQuery, Values) {
  // An empty value does not count as a match, so "name=&name=a.txt" goes on to the second pair.
  // Otherwise the first usable pair wins, and keys are case-sensitive.
  struct Case {
    std::string path, key;
    std::optional<std::string> value;
  } cases[] = {
      {"/u?name=&name=a.txt", "name", "a.txt"},
      {"/u?x=1&x=2", "x", "1"},
      {"/u?a==b", "a", "b"},
      {"/u?a=b=c&a=d", "a", "d"},  // three parts: ignored
      {"/u?&&a=1&", "a", "1"},
      {"/u?A=1", "a", std::nullopt},
      {"/u", "a", std::nullopt},
      {"/u?a", "a", std::nullopt},
      {"/u?name=%E4%BD%A0+x", "name", "%E4%BD%A0+x"},  // still encoded, "+" kept
  };
  for (auto& c : cases) EXPECT_EQ(queryValue(c.path, c.key), c.value) << c.path;
}

TEST(HttpQuery, PercentDecoding) {
  EXPECT_EQ(percentDecode("%E7%85%A7%E7%89%87%201.jpg"), "照片 1.jpg");
  EXPECT_EQ(percentDecode("a+b"), "a+b");
  EXPECT_FALSE(percentDecode("%zz"));
  EXPECT_FALSE(percentDecode("abc%4"));
  EXPECT_FALSE(percentDecode("%ff%fe"));  // not UTF-8
  // Unlike percentDecode, decodedQuery does not report a bad escape; it falls back to the
  // undecoded value.
  EXPECT_EQ(decodedQuery("/u?name=%zz", "name"), "%zz");  // raw text kept
}

TEST(HttpBody, ModeFromHeaders) {
  // Sets the headers directly, bypassing parseRequest, so the keys must already be in lower case.
  auto plan = [](std::map<std::string, std::string> h) {
    HttpRequest r;
    r.headers = std::move(h);
    return bodyPlanOf(r);
  };
  // Chunked takes precedence over a length, is matched without regard to case and may follow
  // another coding.
  EXPECT_EQ(plan({{"transfer-encoding", "gzip, Chunked"}, {"content-length", "5"}}).mode, BodyMode::chunked);
  auto counted = plan({{"content-length", " +42\t"}});
  EXPECT_EQ(counted.mode, BodyMode::counted);
  EXPECT_EQ(counted.length, 42);
  // A negative length is passed through rather than rejected, so users of the plan must expect
  // one.
  EXPECT_EQ(plan({{"content-length", "-3"}}).length, -3);
  // Leading zeros mean the digit count cannot decide overflow: this has 19 digits, as many as
  // INT64_MAX, yet is 100. Only a value that is really too large is clamped, as in the next check.
  EXPECT_EQ(plan({{"content-length", "0000000000000000100"}}).length, 100);
  EXPECT_EQ(plan({{"content-length", "99999999999999999999"}}).length, INT64_MAX);
  EXPECT_EQ(plan({{"content-length", "12a"}}).mode, BodyMode::untilClose);
  EXPECT_EQ(plan({{"content-length", ""}}).mode, BodyMode::untilClose);
  EXPECT_EQ(plan({}).mode, BodyMode::untilClose);
}

struct Decoded {
  std::string data;
  ChunkedDecoder::State state;
};

// Feeds the body in pieces of step bytes and stops at the first state other than more, so nothing
// after the end or an error reaches the decoder. step must not be zero, or the loop would never
// advance.
Decoded decode(const std::string& body, size_t step) {
  ChunkedDecoder d;
  Decoded out{"", ChunkedDecoder::State::more};
  for (size_t i = 0; i < body.size() && out.state == ChunkedDecoder::State::more; i += step)
    out.state = d.feed(std::string_view(body).substr(i, step), [&](std::string_view p) { out.data += p; });
  return out;
}

TEST(HttpBody, ChunkedDecoder) {
  using S = ChunkedDecoder::State;
  // Data handed out before an error stays in the result, hence bad together with "hello". The size
  // line "0" alone gives done; the blank line after it is not required.
  struct Case {
    std::string body;
    S state;
    std::string data;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", S::done, "hello"},
      {"5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n", S::done, "hello world"},
      // Only CR LF may follow a chunk's data.
      {"A\r\n0123456789XX0\r\n", S::bad, "0123456789"},
      {"5\r\nhello\rX0\r\n", S::bad, "hello"},
      {"5\r\nhello\n\r0\r\n", S::bad, "hello"},
      {"5\r\nhello0\r\n\r\n", S::bad, "hello"},
      {"3\r\nabcde\r\n0\r\n", S::bad, "abc"},  // more data than the size said
      {" 3 \r\nabc\r\n+0\r\n", S::done, "abc"},
      {"zz\r\n", S::bad, ""},
      {"\r\n", S::bad, ""},
      {"-5\r\nhello", S::bad, ""},
      {"3\r\nabc\r\nq\r\n", S::bad, "abc"},
      {"ffffffffffffffffff\r\n", S::bad, ""},
      {"5\r\nhello\r\n", S::more, "hello"},  // no closing chunk yet
      {std::string(5000, '1'), S::bad, ""},     // a size line that never ends
  };
  for (auto& c : cases) {
    // Single bytes split every CR from its LF and every size line, threes cut at shifting places,
    // and the last size feeds everything at once. All must give the same result.
    for (size_t step : {size_t(1), size_t(3), c.body.size()}) {
      auto d = decode(c.body, step);
      EXPECT_EQ(d.state, c.state) << c.body.substr(0, 40) << " step " << step;
      EXPECT_EQ(d.data, c.data) << c.body.substr(0, 40) << " step " << step;
    }
  }
}

TEST(HttpFiles, MimeAndDisposition) {
  // The extension is matched without regard to case, and a dot in a directory name, as in
  // "dir.v/x", does not start one.
  struct Case {
    std::string name, type;
    bool inlineByDefault;
  } cases[] = {
      {"a.JPG", "image/jpeg", true},           {"b.heif", "image/heic", true},
      {"c.m4v", "video/mp4", true},            {"d.mov", "video/quicktime", true},
      {"e.m4a", "audio/mp4", true},            {"f.pdf", "application/pdf", true},
      {"g.zip", "application/zip", false},     {"h.csv", "text/plain; charset=utf-8", false},
      {"noext", "application/octet-stream", false}, {"dir.v/x", "application/octet-stream", false},
      {"k.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", false},
  };
  for (auto& c : cases) {
    auto type = mimeType(c.name);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(disposition(type, false), c.inlineByDefault ? "inline" : "attachment") << c.name;
    // A true second argument forces a download even for types shown inline by default.
    EXPECT_EQ(disposition(type, true), "attachment") << c.name;
  }
}

TEST(HttpFiles, NameEncodingAndHeads) {
  EXPECT_EQ(percentEncodeName("照片 1.jpg"), "%E7%85%A7%E7%89%87%201.jpg");
  EXPECT_EQ(percentEncodeName("a/b%c?d=e&f"), "a%2Fb%25c%3Fd%3De&f");
  EXPECT_EQ(percentEncodeName("我的 照片;v2's.jpg"), "%E6%88%91%E7%9A%84%20%E7%85%A7%E7%89%87%3Bv2%27s.jpg");
  FileValidators tags{"\"1-2-c-3.4\"", "Sun, 06 Nov 1994 08:49:37 GMT"};
  auto head = fileHead("image/jpeg", {RangeOutcome::whole, 0, 12, 12}, "inline", "照片 1.jpg", tags);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 12\r\n"
            "Content-Disposition: inline; filename*=UTF-8''%E7%85%A7%E7%89%87%201.jpg\r\n"
            "Accept-Ranges: bytes\r\nETag: \"1-2-c-3.4\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Cache-Control: no-store, no-cache, must-revalidate\r\nPragma: no-cache\r\nConnection: close\r\n\r\n");
  // One range: its own length and where it lies; no date when none is strong.
  EXPECT_EQ(fileHead("video/mp4", {RangeOutcome::partial, 5, 5, 12}, "inline", "v.mp4", {"\"t\"", ""}),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: 5\r\n"
            "Content-Range: bytes 5-9/12\r\nContent-Disposition: inline; filename*=UTF-8''v.mp4\r\n"
            "Accept-Ranges: bytes\r\nETag: \"t\"\r\n"
            "Cache-Control: no-store, no-cache, must-revalidate\r\nPragma: no-cache\r\nConnection: close\r\n\r\n");
  auto reply = response("404 Not Found", "text/plain; charset=utf-8", "找不到页面");
  EXPECT_EQ(reply,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
            "Connection: close\r\nCache-Control: no-store, no-cache, must-revalidate\r\nPragma: no-cache\r\n\r\n找不到页面");
  EXPECT_EQ(response("303 See Other", "text/plain; charset=utf-8", "", "Location: /\r\n"),
            "HTTP/1.1 303 See Other\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: close\r\nCache-Control: no-store, no-cache, must-revalidate\r\nPragma: no-cache\r\n"
            "Location: /\r\n\r\n");
  // Other origins are granted nothing.
  EXPECT_EQ(head.find("Access-Control"), std::string::npos);
  EXPECT_EQ(reply.find("Access-Control"), std::string::npos);
}

TEST(HttpJson, StringEscapes) {
  EXPECT_EQ(jsonString("a\"b\\c\nd\re\tf\x01g/中"), "\"a\\\"b\\\\c\\nd\\re\\tf\\u0001g/中\"");
  // A name on disk that is not UTF-8 still gives valid JSON.
  EXPECT_EQ(jsonString("x\xff" "y"), "\"x\xEF\xBF\xBDy\"");
  // The input is a three-byte character missing its last byte, as a name cut short would end.
  EXPECT_TRUE(isValidUTF8(jsonString("\xe4\xbd")));
}

}  // namespace
}  // namespace tessora::http
