#include <gtest/gtest.h>

#include "tool/fetch/html.h"

namespace navri::tool::fetch {
namespace {

TEST(MarkdownTest, Elements) {
  struct Case {
    std::string name, html, want;
  };
  std::vector<Case> cases = {
      {"headings and paragraphs", "<h1>Title</h1><p>First   para\ngraph.</p><h3>Sub <em>head</em></h3><p>Second</p>",
       "# Title\n\nFirst para graph.\n\n### Sub *head*\n\nSecond"},
      {"emphasis and strong", "<p>a <em> soft </em>, <i>it</i> <strong>bold</strong><b></b> and <del>gone</del></p>",
       "a *soft* , *it* **bold** and ~~gone~~"},
      {"links and images",
       R"(<p>See <a href="https://x.org/a" title="The &quot;A&quot;">the docs</a> and <a href="/rel"> spaced </a>.</p>)"
       R"(<p><img src="p.png" alt="A pic"> <a href="https://x.org"><img src="i.png" alt=""></a> <a name="x">anchor</a></p>)",
       "See [the docs](https://x.org/a \"The \\\"A\\\"\") and [spaced](/rel) .\n\n![A pic](p.png) [![](i.png)](https://x.org) anchor"},
      {"nested lists",
       "<ul><li>one</li><li>two<ul><li>two a</li><li>two b<ol><li>x</li><li>y</li></ol></li></ul></li><li><p>three</p></li></ul>",
       "- one\n- two\n  - two a\n  - two b\n    1. x\n    2. y\n- three"},
      {"ordered start", R"(<ol start="9"><li>nine</li><li>ten<ul><li>deep</li></ul></li></ol>)",
       "9. nine\n10. ten\n    - deep"},
      {"inline code", "<p>Call <code>f(x)</code> or <code>a`b</code> now</p>", "Call `f(x)` or ``a`b`` now"},
      {"pre with language", "<pre><code class=\"hljs language-go\">func main() {\n\tfmt.Println(\"&lt;hi&gt;\")\n}\n</code></pre>",
       "```go\nfunc main() {\n\tfmt.Println(\"<hi>\")\n}\n```"},
      {"pre with fences inside", "<pre class=\"lang-md\">```\nx\n```</pre>", "````md\n```\nx\n```\n````"},
      {"block quote", "<blockquote><p>Quoted</p><p>Two <br>lines</p></blockquote>", "> Quoted\n>\n> Two  \n> lines"},
      {"table",
       "<table><thead><tr><th>Name</th><th>Value</th></tr></thead><tbody><tr><td>a|b</td><td><b>1</b></td></tr>"
       "<tr><td>only</td></tr></tbody></table>",
       "| Name | Value |\n| --- | --- |\n| a\\|b | **1** |\n| only |  |"},
      {"breaks and rules", "<p>one<br>two<br/></p><hr><p>after</p>", "one  \ntwo\n\n* * *\n\nafter"},
      {"not text", "<head><title>T</title><style>p{}</style></head><body><script>var x=1;</script><p>shown</p>"
                   "<template><p>hidden</p></template><noscript>enable js</noscript></body>",
       "shown"},
      {"divs and loose text", "<div>alpha<div>beta</div>gamma</div><span>delta</span>", "alpha\n\nbeta\n\ngamma\n\ndelta"},
      {"entities and unicode", "<p>&amp; &lt;tag&gt; &copy; привет</p>", "& <tag> © привет"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto md = HTMLToMarkdown(c.html);
    ASSERT_TRUE(md) << c.name;
    EXPECT_EQ(*md, c.want) << c.name;
  }
}

TEST(MarkdownTest, DeepOrMalformedInputStaysBounded) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  auto refused = HTMLToMarkdown(deep + "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "document nested too deeply");

  // Deep but under the parser's limit: the converter falls back to plain text below its own depth.
  std::string nested;
  for (int i = 0; i < 1500; ++i) nested += "<span>";
  auto md = HTMLToMarkdown("<p>" + nested + "deep text</p>");
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, "deep text");

  // Many paragraphs and list items that close themselves are not deep.
  std::string flat;
  for (int i = 0; i < 5000; ++i) flat += "<p>para <li>item";
  EXPECT_LT(EstimateNesting(flat), 10);
  EXPECT_TRUE(HTMLToMarkdown(flat));
  EXPECT_TRUE(HTMLToMarkdown("<<<>>><a href=<p></div></table>\xff\xfe<!-- unterminated"));
}

TEST(MarkdownTest, Helpers) {
  auto doc = ParseHTML(R"(<div class=" result  results_links x">  Hello <b>big</b>
      world	</div>)");
  ASSERT_TRUE(doc);
  const GumboNode* body = static_cast<const GumboNode*>(doc->root()->v.element.children.data[1]);
  const GumboNode* div = static_cast<const GumboNode*>(body->v.element.children.data[0]);
  EXPECT_TRUE(HasClass(div, "result"));
  EXPECT_TRUE(HasClass(div, "results_links"));
  EXPECT_FALSE(HasClass(div, "results"));
  EXPECT_EQ(CleanText(TextContent(div)), "Hello big world");
  EXPECT_EQ(Attribute(div, "id"), "");
}

}  // namespace
}  // namespace navri::tool::fetch
