/*
 * Checks the client's text helpers without any network: path and query escaping, query encoding,
 * host and URL joining, JSON content-type detection, request body encoding, and decoding of
 * answers into typed records.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "runtime/api/client.h"

namespace {

// The path escaper leaves unreserved characters and $&+,/:;=@ alone and percent-encodes every
// other byte in uppercase hex, including space as %20, ?, #, %, control bytes and each UTF-8 byte.
TEST(Escape, PathKeepsItsSafeSetAndEscapesTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"core/model/abc-_.~", "core/model/abc-_.~"},
      {"$&+,/:;=@", "$&+,/:;=@"},
      {"a b", "a%20b"},
      {"a?b#c%d", "a%3Fb%23c%25d"},
      {"温度", "%E6%B8%A9%E5%BA%A6"},
      {"x\"y<z>", "x%22y%3Cz%3E"},
      {std::string("\x00\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::PathEscape(c.in), c.out) << c.in;
}

// Query escaping keeps only letters, digits and -_.~, turns a space into + and percent-encodes
// everything else.
TEST(Escape, QueryIsFormEncoded) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b"},
      {"{\"a\":1}", "%7B%22a%22%3A1%7D"},
      {"$&+,/:;=@?#%", "%24%26%2B%2C%2F%3A%3B%3D%40%3F%23%25"},
      {"é", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::QueryEscape(c.in), c.out) << c.in;
  // Parameters are sorted by key bytewise, so B comes before a and a before b; an empty set gives
  // an empty string.
  EXPECT_EQ(api::EncodeQuery({{"query", "{}"}, {"archive", "true"}}), "archive=true&query=%7B%7D");
  EXPECT_EQ(api::EncodeQuery({{"b", "2"}, {"B", "1"}, {"a b", "c d"}}), "B=1&a+b=c+d&b=2");
  EXPECT_EQ(api::EncodeQuery({}), "");
}

TEST(UrlText, JoinsSchemeHostPathAndQuery) {
  // Hosts containing a colon, including IPv6 addresses with a zone, are bracketed before the port.
  EXPECT_EQ(api::JoinHostPort("10.0.0.1", 8080), "10.0.0.1:8080");
  EXPECT_EQ(api::JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(api::JoinHostPort("fe80::1%eth0", 80), "[fe80::1%eth0]:80");
  api::Url u{"http", "[::1]:80", "event/event/a b", ""};
  // String() prefixes the path with a slash and escapes it, and appends ? and the query only when
  // the query is non-empty; an empty path becomes /.
  EXPECT_EQ(u.String(), "http://[::1]:80/event/event/a%20b");
  u.rawQuery = "archive=false";
  EXPECT_EQ(u.String(), "http://[::1]:80/event/event/a%20b?archive=false");
  EXPECT_EQ(api::Url({"http", "h:1", "", ""}).String(), "http://h:1/");
  auto c = api::NewClient("http", "::1", 9000, "ak", "sk");
  // Host() is the joined host and port.
  EXPECT_EQ(c->Host(), "[::1]:9000");
  EXPECT_EQ(c->AK(), "ak");
  EXPECT_EQ(c->SK(), "sk");
}

TEST(ContentType, JsonMediaTypes) {
  // Matching ignores case, surrounding spaces and parameters, and accepts json under text or
  // application, +json suffixes and application/json-seq; image/json and jsonx are refused.
  for (const char* yes : {"application/json", "Application/JSON; charset=utf-8", "text/json",
                          "application/problem+json", "application/vnd.api+JSON;x=1",
                          "application/json-seq", " application/json "})
    EXPECT_TRUE(api::IsJsonContentType(yes)) << yes;
  for (const char* no : {"", "text/plain", "application/xml", "image/json", "application/jsonx",
                         "application", "application/octet-stream"})
    EXPECT_FALSE(api::IsJsonContentType(no)) << no;
}

TEST(BodyKinds, EncodeOrRefuse) {
  // Encode gives no body for an empty or null Body, strings and bytes verbatim, a JSON string as
  // its raw text, and objects or arrays serialized with sorted keys.
  EXPECT_EQ(*api::Body().Encode(), std::nullopt);
  EXPECT_EQ(*api::Body(nlohmann::json()).Encode(), std::nullopt);
  EXPECT_EQ(*api::Body("{\"ready\":true}").Encode(), "{\"ready\":true}");
  EXPECT_EQ(*api::Body(std::vector<std::uint8_t>{1, 0, 255}).Encode(),
            std::string("\x01\x00\xff", 3));
  EXPECT_EQ(*api::Body(nlohmann::json{{"b", 1}, {"a", {1, 2}}}).Encode(), "{\"a\":[1,2],\"b\":1}");
  EXPECT_EQ(*api::Body(nlohmann::json::array()).Encode(), "[]");
  EXPECT_EQ(*api::Body(nlohmann::json("text")).Encode(), "text");
  // Bare numbers and booleans are refused with a fixed message, and NaN, which cannot be
  // serialized, fails as well.
  for (auto bad : {nlohmann::json(1), nlohmann::json(true), nlohmann::json(2.5)}) {
    auto r = api::Body(bad).Encode();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "unsupported 'Body' type/value");
  }
  EXPECT_FALSE(api::Body(nlohmann::json{{"x", std::nan("")}}).Encode());
}

TEST(Decoding, RecordsMatchNamesExactlyThenIgnoringCase) {
  std::vector<api::RealTimeData> rows;
  api::Out out(&rows);
  // Keys match exactly or else ignoring case, unknown keys are skipped, and a null row or a null
  // field leaves the defaults in place.
  ASSERT_TRUE(out.Decode(R"([{"TAGID":"t1","uid":"u","Time":5,"value":{"x":1},"extra":1},
                             null, {"tagId":null,"time":null}])"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].TagId, "t1");
  EXPECT_EQ(rows[0].Uid, "u");
  EXPECT_EQ(rows[0].Time, 5);
  EXPECT_EQ(rows[0].Value, nlohmann::json({{"x", 1}}));
  EXPECT_EQ(rows[1].TagId, "");
  EXPECT_EQ(rows[2].Time, 0);

  // exact match wins over a case-insensitive one
  api::AuthToken t;
  ASSERT_TRUE(api::Out(&t).Decode(R"({"Token":"no","token":"yes","expires":1})"));
  EXPECT_EQ(t.Token, "yes");

  // Refused inputs: wrong JSON types for a field, an object where a list is expected, a value just
  // past the signed 64-bit range, empty or truncated input, and trailing text.
  for (const char* bad : {R"([{"time":1.5}])", R"([{"time":"1"}])", R"([{"uid":1}])", R"({"a":1})",
                          R"([{"time":9223372036854775808}])", "", "[1,", "[] x"}) {
    std::vector<api::RealTimeData> v;
    EXPECT_FALSE(api::Out(&v).Decode(bad)) << bad;
  }

  api::QueryData q;
  // Series values keep their null entries, and the decoded record serializes back to JSON with
  // lowercase keys.
  ASSERT_TRUE(api::Out(&q).Decode(
      R"({"results":[{"series":[{"name":"m","columns":["time","v"],"values":[[1,"a"],[2,null]]}]}]})"));
  ASSERT_EQ(q.results.size(), 1u);
  ASSERT_EQ(q.results[0].series.size(), 1u);
  EXPECT_EQ(q.results[0].series[0].Name, "m");
  EXPECT_EQ(q.results[0].series[0].Columns, (std::vector<std::string>{"time", "v"}));
  ASSERT_EQ(q.results[0].series[0].Values.size(), 2u);
  EXPECT_EQ(q.results[0].series[0].Values[1][1], nullptr);
  EXPECT_EQ(nlohmann::json(q)["results"][0]["series"][0]["values"][0][1], "a");
}

}  // namespace
