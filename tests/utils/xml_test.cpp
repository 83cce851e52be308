#include "utils/utils.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

Json parse(const char* json) { return Json::parse(json); }

TEST(XmlToMapTest, RepeatedElementIsAMapOnceAndAListTwice) {
  const std::string one = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult>
  <Name>notes</Name>
  <IsTruncated>false</IsTruncated>
  <Contents>
    <Key>a.json</Key>
    <Size>42</Size>
  </Contents>
</ListBucketResult>
)";
  EXPECT_EQ(xmlToMap(one), parse(R"({"ListBucketResult": {"Name": "notes", "IsTruncated": "false",
      "Contents": {"Key": "a.json", "Size": "42"}}})"));

  const std::string many =
      "<ListBucketResult><Contents><Key>a</Key></Contents>\r\n<Contents><Key>b</Key></Contents>"
      "<Contents><Key>c</Key></Contents></ListBucketResult>";
  EXPECT_EQ(xmlToMap(many), parse(R"({"ListBucketResult": {"Contents": [{"Key": "a"}, {"Key": "b"},
      {"Key": "c"}]}})"));
}

TEST(XmlToMapTest, ValuesByShapeOfTheElement) {
  struct Case {
    const char* xml;
    const char* json;
  } cases[] = {
      // A repeated text or empty element keeps its first occurrence.
      {"<r><Key>first</Key><Key>second</Key></r>", R"({"r": {"Key": "first"}})"},
      {"<r><c/><c><k>1</k></c></r>", R"({"r": {"c": null}})"},
      {"<r><c><k>1</k></c><c>t</c></r>", R"({"r": {"c": [{"k": "1"}, "t"]}})"},
      // Empty is null; white space alone between tags is no text.
      {"<r><e/><f></f><g>  </g></r>", R"({"r": {"e": null, "f": null, "g": null}})"},
      {"<r/>", R"({"r": null})"},
      // Attributes first, then children; text wins over both.
      {R"(<r id="7" kind="x"><c>1</c></r>)", R"({"r": {"id": "7", "kind": "x", "c": "1"}})"},
      {R"(<r id="7"/>)", R"({"r": {"id": "7"}})"},
      {R"(<r><c id="7">text<d/></c></r>)", R"({"r": {"c": "text"}})"},
      // Of several text pieces the last counts.
      {"<r>one<b/>two<!-- c -->three</r>", R"({"r": "three"})"},
      // Names keep their prefix; namespace declarations are attributes.
      {R"(<s3:R xmlns:s3="urn:s3" xmlns="urn:d"><s3:Key>k</s3:Key></s3:R>)",
       R"({"s3:R": {"xmlns:s3": "urn:s3", "xmlns": "urn:d", "s3:Key": "k"}})"},
      // Declaration, processing instructions and comments are skipped.
      {"<?xml version=\"1.0\"?><!-- head --><?pi data?><r><!-- c --><?x?><k>v</k></r><!-- tail -->",
       R"({"r": {"k": "v"}})"},
      // The line break right after a tag goes, other white space in text stays.
      {"<r>\n  indented text</r>", R"({"r": "  indented text"})"},
      {"<r>a\n b </r>", R"({"r": "a\n b "})"},
      {"\xEF\xBB\xBF<!DOCTYPE r>\n<r>v</r>", R"({"r": "v"})"},  // byte-order mark, doctype
  };
  for (const auto& c : cases) EXPECT_EQ(xmlToMap(c.xml), parse(c.json)) << c.xml;
}

TEST(XmlToMapTest, TextsStayEscapedAndAttributesDoNot) {
  EXPECT_EQ(xmlToMap(R"(<r a="x &amp; &lt;y&gt; &quot;z&quot;">)"
                     R"(<t>1 &amp; 2 &lt; 3 &gt; 0 ]]&gt; &quot;&apos;&#x41;</t></r>)"),
            parse(R"({"r": {"a": "x & <y> \"z\"", "t": "1 &amp; 2 &lt; 3 > 0 ]]&gt; \"'A"}})"));
  EXPECT_EQ(xmlToMap("<r><![CDATA[<b> & ]]></r>"), parse(R"({"r": "&lt;b> &amp; "})"));
  EXPECT_EQ(xmlToMap("<r>中文 ok</r>"), parse(R"({"r": "中文 ok"})"));
}

TEST(XmlToMapTest, EscapedTextsDecodeBackToWhatTheDocumentHeld) {
  const std::pair<const char*, const char*> cases[] = {
      {"a&amp;b", "a&b"},
      {"&lt;x&gt; &quot;q&quot; &apos;", "<x> \"q\" '"},
      {"&amp;amp;", "&amp;"},
      {"&#65;&#x42;&#xe9;&#26085;", "ABé日"},
      {"a & b &unknown; &#xZZ; &#0; &#xD800;", "a & b &unknown; &#xZZ; &#0; &#xD800;"},
      {"]]&gt;", "]]>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decodeXmlText(in), out) << in;
  // What xmlToMap leaves escaped comes back whole.
  const std::string key = "pages/a&b <c> ]]> \"d\".json";
  const std::string xml = "<r><Key>pages/a&amp;b &lt;c&gt; ]]&gt; &quot;d&quot;.json</Key></r>";
  EXPECT_EQ(decodeXmlText(xmlToMap(xml)["r"]["Key"].get<std::string>()), key);
}

TEST(XmlToMapTest, MalformedXmlIsRefused) {
  for (std::string bad : {"", "   ", "plain text", "<a>", "<a></b>", "<a/><b/>", "text<a/>",
                          "<a x=\"1\" x=\"2\"/>", "<a x=1/>", "<!-- only a comment -->", "<a/>tail",
                          "<a><b></a>", "<a>&unknown</a"}) {
    try {
      xmlToMap(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "parse error - invalid XML") << bad;
    }
  }
  // Absurd nesting is refused instead of exhausting the stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  EXPECT_THROW(xmlToMap(deep), std::runtime_error);
}

// Listings of a storage target are outside input: bytes that are not UTF-8 and
// references to characters no document may hold make the text malformed.
TEST(XmlToMapTest, TextThatIsNotWellFormedIsRefused) {
  const std::string bad[] = {
      "<r>\xff</r>",
      "<r a=\"\xc3\"/>",
      "<r>\xc0\xaf</r>",                    // overlong "/"
      "<r>\xed\xa0\x80</r>",                // an encoded surrogate
      "<r>\xf4\x90\x80\x80</r>",            // above U+10FFFF
      "<r>\xe4\xb8</r>",                    // cut short
      std::string("<r>a\0b</r>", 10),
      "<r>&#xD800;</r>",
      "<r>&#xdfff;</r>",
      "<r>&#55296;</r>",
      "<r>&#0;tail</r>",
      "<r>&#x0;</r>",
      "<r a=\"&#0;\"/>",
      "<r>&#x110000;</r>",
      "<r>&#99999999999999999999999;</r>",
      "<r>&#xFFFE;</r>",
      "<r>&#1;</r>",
      "<r><k>&#xD83D;&#xDE00;</k></r>",
      // What looks like markup inside an attribute value hides nothing.
      "<r a=\"<![CDATA[&#0;\"/>",
      "<r a='<!-- &#0; -->'/>",
      "<r a=\"<?x &#xD800;\"/>",
  };
  for (const auto& text : bad) {
    try {
      Json out = xmlToMap(text);
      ADD_FAILURE() << "accepted: " << text << " as " << out.dump(-1, ' ', true, Json::error_handler_t::replace);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "parse error - invalid XML") << text;
    }
  }
  // What is allowed stays readable: characters by reference, references in
  // comments and CDATA (where they are plain text), tabs and line breaks.
  EXPECT_EQ(xmlToMap("<r><a>&#x1F600;&#9;&#10;&#xD7FF;&#xE000;</a><b><![CDATA[&#0;]]></b><!-- &#0; --></r>"),
            parse(R"({"r": {"a": "\ud83d\ude00\t\n\ud7ff\ue000", "b": "&amp;#0;"}})"));
  EXPECT_EQ(xmlToMap("<r a='say \"&#65;\"' b=\"<!--&#66;\"><!-- <x a='&#0;'> --></r>"),
            parse(R"({"r": {"a": "say \"A\"", "b": "<!--B"}})"));
  EXPECT_EQ(xmlToMap("<r>\xf0\x9f\x98\x80 &#233; ok</r>"), parse("{\"r\": \"\xf0\x9f\x98\x80 \xc3\xa9 ok\"}"));
}

}  // namespace
}  // namespace vellari
