// The XML of the S3 door: answers are well-formed whatever text they carry and keys come back exactly;
// request bodies are read as S3 clients write them and refused, as S3 errors, when they are not XML, not
// the expected document, too large, or try a document type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "s3/wire/xml.hpp"

using namespace corvessa::s3;
namespace x = corvessa::s3::xml;

namespace {

// The leading space lets this be pasted straight after an element name, as in "<Delete" + kNs +
// ">"; without it the name and the attribute would run together.
constexpr std::string_view kNs = R"( xmlns="http://s3.amazonaws.com/doc/2006-03-01/")";

// Keys are pasted in as they are, with no escaping, so a test can put a broken reference or a raw
// control byte inside a key. The extra text lands after the last object and before the closing
// tag: DeleteOf({}, "<Quiet>true</Quiet>") gives <Delete><Quiet>true</Quiet></Delete>, a body with
// no object.
std::string DeleteOf(const std::vector<std::string>& keys, std::string_view extra = {}) {
  std::string body = "<Delete>";
  for (const auto& k : keys) body += "<Object><Key>" + k + "</Key></Object>";
  return body + std::string(extra) + "</Delete>";
}

// A Delete body built with the answer side, so a key travels through Add, Serialize and the parser.
std::string DeleteBuilt(std::string_view key) {
  pugi::xml_document doc;
  // Add returns the node it made, so the nested calls build from the outside in: Delete, then
  // Object, then Key with its text.
  x::Add(x::Add(x::Root(doc, "Delete"), "Object"), "Key", key);
  return x::Serialize(doc);
}

// Copying into a std::string makes EXPECT_EQ compare the text, whatever string type the field has.
std::string Code(const S3Error& e) { return e.code; }

}  // namespace

TEST(S3XML, AnswersCarryDeclarationNamespaceAndNoIndentation) {
  pugi::xml_document doc;
  pugi::xml_node root = x::Root(doc, "ListAllMyBucketsResult");
  x::Add(x::Add(root, "Owner"), "ID", "7");
  // Added to root and not to the node Add returned for Owner, so it becomes Owner's sibling. With
  // no text it must come out as the short form <Buckets/>.
  x::Add(root, "Buckets");
  EXPECT_EQ(x::Serialize(doc),
            R"(<?xml version="1.0" encoding="UTF-8"?>)"
            R"(<ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
            R"(<Owner><ID>7</ID></Owner><Buckets/></ListAllMyBucketsResult>)");
}

TEST(S3XML, ErrorBodyHasTheFourFieldsEscapedAndNoNamespace) {
  const S3Error err{"NoSuchKey", 404, "The specified key does not exist."};
  // In element text the characters &, < and > are escaped while both kinds of quote stay as they
  // are. The status, 404, does not appear in the body.
  EXPECT_EQ(x::ErrorBody(err, "/b/a&<\"'>.txt", "0a1b2c3d"),
            R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>NoSuchKey</Code>)"
            R"(<Message>The specified key does not exist.</Message><Resource>/b/a&amp;&lt;"'&gt;.txt</Resource>)"
            R"(<RequestId>0a1b2c3d</RequestId></Error>)");
}

// Keys that XML holds come back byte for byte, through a body the answer side wrote.
TEST(S3XML, AwkwardKeysRoundTripExactly) {
  // The keys "&amp;" and "&#0;" are plain text here, so their ampersand must be escaped on the way
  // out; otherwise the first would come back as "&" and the second would be refused as a
  // reference. The key of one space fails if the parser drops text made only of white space.
  const std::vector<std::string> keys = {
      "a&b", "<tag>", "say \"hi\" 'there'", "]]>", "&amp;", "&#0;", "  leading and trailing  ", " ",
      "tab\there", "line\nbreak", "日本語/ファイル.txt", "emoji 😀", "a+b%20c", "trailing/", "a//b",
      "\x7f del", "\xc2\x85 next line", std::string(1024, 'k'),
  };
  for (const auto& key : keys) {
    EXPECT_TRUE(x::Literal(key)) << key;
    auto req = x::ParseDelete(DeleteBuilt(key));
    ASSERT_TRUE(req) << key << ": " << req.error().code;
    ASSERT_EQ(req->objects.size(), 1u);
    EXPECT_EQ(req->objects[0].key, key);
  }
}

// What XML cannot hold never makes an answer ill-formed: the text goes out with U+FFFD in its place, and
// Literal() tells the listing to send such keys URL-encoded instead.
TEST(S3XML, TextXMLCannotHoldStaysWellFormedAndIsNotLiteral) {
  // An undecodable byte is replaced one for one: "\xe6\x97" is two bytes of an unfinished
  // three-byte sequence and gives two U+FFFD. "\xEF\xBF\xBF" is a complete sequence for U+FFFF,
  // which XML excludes, and gives one. The "nul" case passes its length, 6, because the literal
  // would otherwise end at the NUL, and "char" is a separate literal because its "c" would be read
  // as another hex digit of the escape before it.
  const struct {
    std::string key, readBack;
  } cases[] = {
      {std::string("a\x01z"), "a\xEF\xBF\xBDz"},
      {std::string("nul\0in", 6), "nul\xEF\xBF\xBDin"},
      {"bad\xff utf8", "bad\xEF\xBF\xBD utf8"},
      {"cut \xe6\x97", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"non\xEF\xBF\xBF" "char", "non\xEF\xBF\xBD" "char"},
      {"esc\x1b[0m", "esc\xEF\xBF\xBD[0m"},
      {"carriage\rreturn", "carriage\nreturn"},  // well-formed, but a reader sees a line feed
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(x::Literal(c.key)) << c.key;
    auto req = x::ParseDelete(DeleteBuilt(c.key));
    ASSERT_TRUE(req) << c.key << ": " << req.error().code;
    EXPECT_EQ(req->objects.at(0).key, c.readBack);
  }
}

TEST(S3XML, URLEncodedKeepsOnlyUnreservedAndSlash) {
  // A space becomes %20 and a real plus becomes %2B, so the two cannot be confused when decoded;
  // the percent sign is itself encoded, turning "%d" into "%25d".
  EXPECT_EQ(x::URLEncoded("dir/a b+c%d~e_f-g.h"), "dir/a%20b%2Bc%25d~e_f-g.h");
  // Encoding goes byte by byte, with upper-case hex digits: the two UTF-8 bytes of "é" give
  // %C3%A9. The control byte and the carriage return, which XML text cannot carry unchanged, end
  // up as plain ASCII.
  EXPECT_EQ(x::URLEncoded("é\x01\r"), "%C3%A9%01%0D");
  EXPECT_EQ(x::URLEncoded(""), "");
}

// White space is treated differently by field: " 1 " is accepted for Quiet, as is "TRUE", but the
// space that starts a Key is part of the key. A carriage return written as &#13; survives, unlike
// a raw one, and "&#0;" inside CDATA is four ordinary characters and not a forbidden reference.
TEST(S3XML, DeleteBodiesAsClientsWriteThem) {
  const struct {
    std::string body;
    bool quiet;
    // Each pair is a key and its version. An empty second member means the object had no
    // VersionId, which differs from the version whose text is "null".
    std::vector<std::pair<std::string, std::optional<std::string>>> objects;
  } cases[] = {
      // boto3: namespace, Quiet after the objects
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete" + std::string(kNs) +
           "><Object><Key>a.txt</Key></Object><Object><Key>b/c</Key></Object><Quiet>true</Quiet></Delete>",
       true,
       {{"a.txt", {}}, {"b/c", {}}}},
      // no namespace, Quiet first, a version, indentation
      {"<Delete>\n  <Quiet>false</Quiet>\n  <Object>\n    <Key>k</Key>\n    <VersionId>null</VersionId>\n  "
       "</Object>\n</Delete>\n",
       false,
       {{"k", "null"}}},
      // the namespace bound to a prefix, Quiet as a number
      {"<s3:Delete xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\"><s3:Quiet> 1 </s3:Quiet><s3:Object>"
       "<s3:Key>p</s3:Key></s3:Object></s3:Delete>",
       true,
       {{"p", {}}}},
      // escapes, references, CDATA, white space kept, elements newer clients add passed over
      {"<Delete><Object><Key> &lt;a&amp;b&gt; &#233;&#x1F600;&#13;</Key><ETag>\"x\"</ETag></Object>"
       "<Object><Key><![CDATA[&#0;<raw>]]></Key></Object><Quiet>TRUE</Quiet></Delete>",
       true,
       {{" <a&b> \xC3\xA9\xF0\x9F\x98\x80\r", {}}, {"&#0;<raw>", {}}}},
  };
  for (const auto& c : cases) {
    auto req = x::ParseDelete(c.body);
    ASSERT_TRUE(req) << c.body << ": " << req.error().code;
    EXPECT_EQ(req->quiet, c.quiet) << c.body;
    // Must stop the test on a mismatch, since the loop below indexes the parsed objects by the
    // expected count.
    ASSERT_EQ(req->objects.size(), c.objects.size()) << c.body;
    for (std::size_t i = 0; i < c.objects.size(); ++i) {
      EXPECT_EQ(req->objects[i].key, c.objects[i].first) << c.body;
      EXPECT_EQ(req->objects[i].versionId, c.objects[i].second) << c.body;
    }
  }
}

TEST(S3XML, DeleteBodiesRefused) {
  // One object over the limit, in a body that is otherwise well-formed, so the count is what gets
  // it refused.
  std::vector<std::string> many(x::kMaxDeleteObjects + 1, "k");
  const std::vector<std::string> malformed = {
      "",
      "not xml at all",
      "<Delete>",
      "<Delete><Object><Key>a</Key></Object>",  // never closed
      "<Delete></Delete>",                      // no object
      DeleteOf({}, "<Quiet>true</Quiet>"),
      "<Remove><Object><Key>a</Key></Object></Remove>",
      "<Delete><Object></Object></Delete>",
      DeleteOf({""}),
      "<Delete><Object><Key>a</Key><Key>b</Key></Object></Delete>",
      "<Delete><Object><Key>a<b/></Key></Object></Delete>",
      DeleteOf({"a"}, "<Quiet>yes</Quiet>"),
      DeleteOf({"a"}, "<Quiet>true</Quiet><Quiet>false</Quiet>"),
      DeleteOf({"a"}) + "<Delete/>",  // two roots
      DeleteOf({"a"}) + "trailing text",
      "text first" + DeleteOf({"a"}),
      DeleteOf({"a&#0;b"}),  // would cut the key short
      DeleteOf({"a&#x1;b"}),
      DeleteOf({"a&#xFFFE;b"}),
      DeleteOf({"a&#12345678901234567890;b"}),
      DeleteOf({"a&#;b"}),
      DeleteOf({"a&#x41b"}),
      DeleteOf({"a&bogus;b"}),
      DeleteOf({std::string("raw\x01control")}),
      DeleteOf({std::string("raw\0nul", 7)}),
      DeleteOf({"bad\xffutf8"}),
      // document types are refused outright, entities or not
      "<!DOCTYPE Delete [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + DeleteOf({"&x;"}),
      "<!DOCTYPE Delete [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>" + DeleteOf({"&b;"}),
      "<!DOCTYPE Delete>" + DeleteOf({"a"}),
      DeleteOf(many),
  };
  for (const auto& body : malformed) {
    auto req = x::ParseDelete(body);
    ASSERT_FALSE(req) << body;
    EXPECT_EQ(Code(req.error()), "MalformedXML") << body;
    EXPECT_EQ(req.error().status, 400);
  }
}

TEST(S3XML, DeleteTakesAThousandObjectsAndRefusesAnOversizedBodyUnread) {
  std::vector<std::string> keys;
  // The number in front makes each key different, so the check on the last one also shows that
  // order is kept. The whole body comes to 1,030,907 bytes, so kMaxDeleteBody cannot go below that
  // without failing here.
  for (int i = 0; i < 1000; ++i) keys.push_back(std::to_string(i) + std::string(1000, 'k'));
  auto req = x::ParseDelete(DeleteOf(keys));
  ASSERT_TRUE(req) << req.error().code;
  ASSERT_EQ(req->objects.size(), 1000u);
  EXPECT_EQ(req->objects[999].key, keys[999]);

  // The key alone fills the limit and the tags around it add 45 bytes. The XML is well-formed, so
  // the error must come from the size.
  const std::string huge = DeleteOf({std::string(x::kMaxDeleteBody, 'k')});
  auto big = x::ParseDelete(huge);
  ASSERT_FALSE(big);
  EXPECT_EQ(Code(big.error()), "MaxMessageLengthExceeded");
  EXPECT_EQ(big.error().status, 400);
}

// Parts arrive as 3, 1, 10000 and must come back in that order: the parser neither sorts them nor
// refuses the disorder, which leaves any ordering rule to its caller. Quotes around an ETag are
// removed whether raw or written as &quot;, and an unquoted one is taken as it is.
TEST(S3XML, CompleteMultipartKeepsDocumentOrderAndBareETags) {
  const std::string body = "<CompleteMultipartUpload" + std::string(kNs) +
                           "><Part><ETag>\"aaa\"</ETag><PartNumber>3</PartNumber></Part>"
                           "<Part><PartNumber> 1 </PartNumber><ETag>&quot;bbb&quot;</ETag>"
                           "<ChecksumCRC32>AAAAAA==</ChecksumCRC32></Part>"
                           "<Part><PartNumber>10000</PartNumber><ETag>ccc</ETag></Part></CompleteMultipartUpload>";
  auto parts = x::ParseCompleteMultipart(body);
  ASSERT_TRUE(parts) << parts.error().code;
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].partNumber, 3);
  EXPECT_EQ((*parts)[0].etag, "aaa");
  EXPECT_EQ((*parts)[1].partNumber, 1);
  EXPECT_EQ((*parts)[1].etag, "bbb");
  EXPECT_EQ((*parts)[2].partNumber, 10000);
  EXPECT_EQ((*parts)[2].etag, "ccc");
}

TEST(S3XML, CompleteMultipartRefused) {
  // The default ETag is valid, so a case that passes just a number is refused for that number.
  auto part = [](std::string_view number, std::string_view etag = "<ETag>e</ETag>") {
    return "<CompleteMultipartUpload><Part><PartNumber>" + std::string(number) + "</PartNumber>" +
           std::string(etag) + "</Part></CompleteMultipartUpload>";
  };
  std::string tooMany = "<CompleteMultipartUpload>";
  // The last part's number is itself above kMaxPartNumber, which alone would mean InvalidArgument.
  // The expected MalformedXML therefore requires the count to be refused before that number is
  // judged.
  for (int i = 1; i <= x::kMaxPartNumber + 1; ++i)
    tooMany += "<Part><PartNumber>" + std::to_string(i) + "</PartNumber><ETag>e</ETag></Part>";
  tooMany += "</CompleteMultipartUpload>";
  // A whole number that can be read but lies outside 1 to 10000 is InvalidArgument, as with 0 and
  // 10001. Text that is not plain digits is MalformedXML, and so are "-1" and the twenty-digit
  // number, which is too large for 64 bits.
  const struct {
    std::string body, code;
  } cases[] = {
      {"", "MalformedXML"},
      {"<CompleteMultipartUpload/>", "MalformedXML"},
      {"<CompleteMultipartUpload><Part><ETag>e</ETag></Part></CompleteMultipartUpload>", "MalformedXML"},
      {part("1", ""), "MalformedXML"},
      {part("one"), "MalformedXML"},
      {part(""), "MalformedXML"},
      {part("-1"), "MalformedXML"},
      {part("1.5"), "MalformedXML"},
      {part("1", "<ETag>a</ETag><ETag>b</ETag>"), "MalformedXML"},
      {"<Complete><Part><PartNumber>1</PartNumber><ETag>e</ETag></Part></Complete>", "MalformedXML"},
      {tooMany, "MalformedXML"},
      {part("0"), "InvalidArgument"},
      {part("10001"), "InvalidArgument"},
      {part("99999999999999999999"), "MalformedXML"},
  };
  for (const auto& c : cases) {
    auto parts = x::ParseCompleteMultipart(c.body);
    // Cut to 200 characters so that a failure on the body with too many parts does not flood the
    // output.
    ASSERT_FALSE(parts) << c.body.substr(0, 200);
    EXPECT_EQ(Code(parts.error()), c.code) << c.body.substr(0, 200);
  }
}

// An empty or blank body is accepted here and means no location was named, whereas ParseDelete
// refuses an empty body.
TEST(S3XML, CreateBucketLocation) {
  const struct {
    std::string body;
    std::optional<std::string> location;  // nullopt: MalformedXML
  } cases[] = {
      {"", ""},
      {" \r\n\t", ""},
      {"<CreateBucketConfiguration" + std::string(kNs) + "><LocationConstraint>eu-west-1</LocationConstraint>"
       "</CreateBucketConfiguration>",
       "eu-west-1"},
      {"<CreateBucketConfiguration><LocationConstraint> us-east-1\n</LocationConstraint>"
       "</CreateBucketConfiguration>",
       "us-east-1"},
      {"<CreateBucketConfiguration" + std::string(kNs) + "/>", ""},
      {"<CreateBucketConfiguration><LocationConstraint/></CreateBucketConfiguration>", ""},
      {"<BucketConfiguration><LocationConstraint>x</LocationConstraint></BucketConfiguration>", std::nullopt},
      {"<CreateBucketConfiguration><LocationConstraint>a</LocationConstraint><LocationConstraint>b"
       "</LocationConstraint></CreateBucketConfiguration>",
       std::nullopt},
      {"<CreateBucketConfiguration>", std::nullopt},
      {"us-east-1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto loc = x::ParseCreateBucket(c.body);
    // Tests whether a location is expected at all, not whether it is empty, so the cases expecting
    // "" take this branch and must parse.
    if (c.location) {
      ASSERT_TRUE(loc) << c.body << ": " << loc.error().code;
      EXPECT_EQ(*loc, *c.location);
    } else {
      ASSERT_FALSE(loc) << c.body;
      EXPECT_EQ(Code(loc.error()), "MalformedXML");
    }
  }
  // A body of spaces would count as blank and be accepted if it were shorter, so the size has to
  // be checked before blankness.
  auto big = x::ParseCreateBucket(std::string(x::kMaxCreateBucketBody + 1, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(Code(big.error()), "MaxMessageLengthExceeded");
}
