/*
 * Checks the XML reader that the updater uses to read its manifest, from loading text to walking
 * the tree. The helpers copy children and attributes into plain vectors through the same
 * first-and-next calls a caller would use, so a whole level is compared at once, order included.
 * The tests cover which texts load, that a failed or repeated load leaves nothing of the earlier
 * tree, and what nodes and attributes report, including the null ones that end a walk.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/CodePage.h"
#include "update/XMLFile.h"

namespace {

using Kind = CXMLNode::Kind;

// A plain copy of what one node reports, so that expected lists can be written as literals and
// compared with ==.
struct Seen {
  Kind kind;
  std::u16string name, value;
  bool operator==(const Seen& o) const { return kind == o.kind && name == o.name && value == o.value; }
};

// Lets a failed comparison print readable nodes; the UTF-16 strings are converted to UTF-8 for the
// output.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << static_cast<int>(s.kind) << " " << platform::WideToUtf8(s.name) << "="
            << platform::WideToUtf8(s.value);
}

// The children of `node` as the updater visits them.
std::vector<Seen> Children(CXMLNode node) {
  // Goes one level deep only. The walk ends when NextSibling returns a node that tests false.
  std::vector<Seen> seen;
  for (CXMLNode child = node.FirstChild(); child; child = child.NextSibling())
    seen.push_back({child.GetKind(), child.Name(), child.Value()});
  return seen;
}

std::vector<std::pair<std::u16string, std::u16string>> Attributes(CXMLNode node) {
  std::vector<std::pair<std::u16string, std::u16string>> seen;
  for (CXMLAttribute a = node.FirstAttribute(); a; a = a.NextAttribute()) seen.emplace_back(a.Name(), a.Value());
  return seen;
}

}  // namespace

TEST(XMLFile, NothingBeforeTheFirstLoad) {
  // Before a load there is no root, but the file name already has its default.
  const CXMLFile file;
  EXPECT_FALSE(file.DocumentElement());
  EXPECT_EQ(file.FileName(), u"config.xml");
}

TEST(XMLFile, WellFormedTextLoads) {
  struct Case {
    std::u16string_view text;
    std::u16string_view root;
  } cases[] = {
      {u"<zentmsupdate/>", u"zentmsupdate"},
      {u"<other a='1'><b/></other>", u"other"},
      {u"  \r\n<a/>\n  ", u"a"},
      {u"<?xml version=\"1.0\"?><a/>", u"a"},
      {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>", u"a"},
      // The text arrives decoded: a declared encoding has no say.
      {u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", u"a"},
      {u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><\u00e9t\u00e9/>", u"\u00e9t\u00e9"},
      {u"\uFEFF<a/>", u"a"},
      {u"\uFEFF<?xml version=\"1.0\"?><a/>", u"a"},
      {u"<!-- before --><?pi data?><!DOCTYPE a><a/><!-- after --><?pi?>", u"a"},
      {u"<\u6587\u4ef6/>", u"\u6587\u4ef6"},
  };
  // The trace is set before the ASSERT, so the text is named even when a failed load ends the
  // test.
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.text));
    CXMLFile file;
    ASSERT_TRUE(file.LoadXml(c.text));
    EXPECT_EQ(file.DocumentElement().GetKind(), Kind::kElement);
    EXPECT_EQ(file.DocumentElement().Name(), c.root);
  }
}

TEST(XMLFile, MalformedTextFailsAndLeavesNoTree) {
  // The rows cover missing roots, unbalanced tags, bad names and quoting, content outside the
  // root, repeated attributes, and declarations or doctypes that are repeated or out of place. The
  // last two contain a NUL and so state their length, 3+1+4 = 8 and 4+1 = 5. Without it the view
  // would stop at the NUL, and the last row would be the well-formed <a/>.
  const std::u16string_view cases[] = {
      u"",
      u"   ",
      u"just text",
      u"<!-- only a comment -->",
      u"<a>",
      u"<a></b>",
      u"</a>",
      u"<a/></a>",
      u"<a><b></a></b>",
      u"<1a/>",
      u"<a b=c/>",
      u"<a b='1/>",
      u"<a/><b/>",
      u"text<a/>",
      u"<a/>tail",
      u"<![CDATA[x]]><a/>",
      u"<a x='1' x='2'/>",
      u"<a><b y='1' z='2' y='3'/></a>",
      u"<a/><?xml version=\"1.0\"?>",
      u"<a><?xml version=\"1.0\"?></a>",
      u"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a/>",
      u"<a/><!DOCTYPE a>",
      u"<!DOCTYPE a><!DOCTYPE a><a/>",
      std::u16string_view(u"<a>\0</a>", 8),
      std::u16string_view(u"<a/>\0", 5),
  };
  for (std::u16string_view text : cases) {
    SCOPED_TRACE(platform::WideToUtf8(text));
    CXMLFile file;
    // Loads a good tree first, so the check below proves that a failed load drops it and does not
    // just find an empty file.
    ASSERT_TRUE(file.LoadXml(u"<earlier><child/></earlier>"));
    EXPECT_FALSE(file.LoadXml(text));
    EXPECT_FALSE(file.DocumentElement());
  }
  CXMLFile file;
  // A null text pointer counts as a failed load.
  EXPECT_FALSE(file.LoadXml(static_cast<const char16_t*>(nullptr)));
}

TEST(XMLFile, WalkVisitsEveryChildInDocumentOrder) {
  CXMLFile file;
  // The line break and spaces between the comment and zentsetup vanish, while those around "lead"
  // stay because they belong to a text node with other characters. Markup inside the CDATA section
  // stays literal, and the entities after zentcodecs are decoded into one text node.
  ASSERT_TRUE(file.LoadXml(
      u"<zentmsupdate>\n"
      u"  lead\n"
      u"  <!-- note -->\n"
      u"  <zentsetup url='u'><inner>deep</inner></zentsetup>\n"
      u"  <![CDATA[<raw> & ]]>\n"
      u"  <?tool run it?>\n"
      u"  <zentcodecs/>&lt;br&gt; &#x1F600;\n"
      u"</zentmsupdate><!-- trailer -->"));
  const CXMLNode root = file.DocumentElement();
  // White space alone between tags is no node; text keeps its own.
  const std::vector<Seen> want = {
      {Kind::kText, u"#text", u"\n  lead\n  "},
      {Kind::kComment, u"#comment", u" note "},
      {Kind::kElement, u"zentsetup", u""},
      {Kind::kCData, u"#cdata-section", u"<raw> & "},
      {Kind::kProcessingInstruction, u"tool", u"run it"},
      {Kind::kElement, u"zentcodecs", u""},
      {Kind::kText, u"#text", u"<br> \U0001F600\n"},
  };
  EXPECT_EQ(Children(root), want);

  // The third child, after the text and the comment. Its own text "deep" belongs to inner, so it
  // shows up only one level further down.
  const CXMLNode setup = root.FirstChild().NextSibling().NextSibling();
  EXPECT_EQ(Children(setup), (std::vector<Seen>{{Kind::kElement, u"inner", u""}}));
  EXPECT_EQ(Children(setup.FirstChild()), (std::vector<Seen>{{Kind::kText, u"#text", u"deep"}}));

  // Past the root lie the document's own trailing nodes, then nothing.
  EXPECT_EQ(root.NextSibling().GetKind(), Kind::kComment);
  // Calls on a null node return null or empty results again, so a walk may step past the end
  // without a check.
  const CXMLNode end = root.NextSibling().NextSibling();
  EXPECT_FALSE(end);
  EXPECT_EQ(end.GetKind(), Kind::kNull);
  EXPECT_TRUE(end.Name().empty());
  EXPECT_FALSE(end.FirstChild());
  EXPECT_FALSE(end.NextSibling());
  EXPECT_FALSE(end.FirstAttribute());
}

TEST(XMLFile, AttributesInDocumentOrder) {
  CXMLFile file;
  ASSERT_TRUE(file.LoadXml(
      u"<zentsetup url=\"zentmsd://h/vod/cid=1&amp;hash=ab\" version='1.2.3.4' "
      u"description='one&lt;br&gt;two' empty='' spaced='a\tb\nc' "
      u"caf\u00e9='\u00e9\U0001F600' force-update=\"TRUE\"/>"));
  // Values arrive decoded: &amp; becomes &, and a raw tab or line break becomes a space, so spaced
  // reads "a b c". An empty value still counts as an attribute, and TRUE keeps its case.
  const std::vector<std::pair<std::u16string, std::u16string>> want = {
      {u"url", u"zentmsd://h/vod/cid=1&hash=ab"},
      {u"version", u"1.2.3.4"},
      {u"description", u"one<br>two"},
      {u"empty", u""},
      {u"spaced", u"a b c"},
      {u"caf\u00e9", u"\u00e9\U0001F600"},
      {u"force-update", u"TRUE"},
  };
  EXPECT_EQ(Attributes(file.DocumentElement()), want);
  EXPECT_FALSE(CXMLAttribute());
  EXPECT_TRUE(CXMLAttribute().Name().empty());
}

TEST(XMLFile, SecondLoadReplacesTheTree) {
  CXMLFile file;
  ASSERT_TRUE(file.LoadXml(u"<first><a/></first>"));
  ASSERT_TRUE(file.LoadXml(u"<second b='1'/>"));
  EXPECT_EQ(file.DocumentElement().Name(), u"second");
  // The first tree had a child and the second has none, so a leftover node would show here.
  EXPECT_FALSE(file.DocumentElement().FirstChild());
  EXPECT_EQ(Attributes(file.DocumentElement()).size(), 1u);
}
