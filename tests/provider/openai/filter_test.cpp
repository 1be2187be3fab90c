/*
 * Tests the two text filters of the OpenAI-style stream parser: thinkFilter, which splits streamed
 * answer text into visible text, thought and tool-call text, and the repetition check that flags
 * an answer caught in a loop. thinkFilter keeps state across Process calls, so a tag or a
 * multi-byte character cut between pieces is held until it can be decided, and Flush releases
 * whatever is still held at the end. IsRepeating judges a whole text, repetitionDetector applies
 * the same rule to growing prefixes, and the tests require the two to agree.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "provider/openai/stream.h"

namespace navri::provider::openai {
namespace {

TEST(ThinkFilterTest, PiecesAcrossOneStream) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<thinkFilter::Parts> want;  // one per piece, then the flush
  };
  // A '<' followed by 21 letters is released as text at once, while a short run such as "<thi" is
  // held back in case it becomes a tag.
  const std::string long_tag = "<" + std::string(21, 'a');
  // An unfinished '<' is held until Flush and then released where it stood: as visible text
  // outside a block, as thought inside one. In the last row, a lead byte alone at the end of a
  // piece is held until its continuation byte arrives, so the two-byte character comes out whole.
  const Case cases[] = {
      {"tag split", {"Hi <thi", "nk>plan</think> there"}, {{"Hi ", ""}, {" there", "plan"}, {"", ""}}},
      {"other tags are text", {"<div>x</div>"}, {{"<div>x</div>", ""}, {"", ""}}},
      {"open tag at the end", {"a < b"}, {{"a ", ""}, {"< b", ""}}},
      {"open tag inside a block", {"<think>x <y"}, {{"", "x "}, {"", "<y"}}},
      {"tag in a block stays there", {"<think>a<b>c</think>d"}, {{"d", "a<b>c"}, {"", ""}}},
      {"long tag released", {long_tag, "b><think>t</think>"}, {{long_tag, ""}, {"b>", "t"}, {"", ""}}},
      {"lt inside a tag", {"<<think>x"}, {{"<<think>x", ""}, {"", ""}}},
      {"character cut between pieces", {"a\xD0", "\x9F<think>\xD0", "\x9F"}, {{"a", ""}, {"П", ""}, {"", "П"}, {"", ""}}},
  };
  for (const auto& c : cases) {
    thinkFilter f;
    std::vector<thinkFilter::Parts> got;
    for (const auto& p : c.pieces) {
      thinkFilter::Parts out;
      f.Process(p, out);
      got.push_back(out);
    }
    thinkFilter::Parts rest;
    f.Flush(rest);
    got.push_back(rest);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Visible, c.want[i].Visible) << c.name << " #" << i;
      EXPECT_EQ(got[i].Thought, c.want[i].Thought) << c.name << " #" << i;
    }
  }
}

// Harmony messages and a lone closing tag, cut into pieces at every point.
TEST(ThinkFilterTest, HarmonyAndLoneCloseAtAnyCut) {
  struct Case {
    std::string name, text;
    std::string visible, thought, call;
    bool loneClose = false;
  };
  // Harmony rows: the analysis channel goes to thought and the final channel to visible text. A
  // commentary message with a recipient becomes call text in one normalised form, whether the
  // recipient stands in the channel or in the role part. A second close after a matched pair is
  // dropped, and unknown bar markers stay text.
  const Case cases[] = {
      {"analysis then final",
       "<|channel|>analysis<|message|>Think.<|end|><|start|>assistant<|channel|>final<|message|>Hi!<|return|>", "Hi!",
       "Think."},
      {"commentary preamble is shown, a message to a tool is call text",
       "<|channel|>commentary<|message|>Plan: read.<|end|><|start|>assistant<|channel|>commentary "
       "to=functions.read<|constrain|>json<|message|>{\"path\":\"a\"}<|call|>",
       "Plan: read.", "", "<|channel|>commentary to=functions.read <|constrain|>json<|message|>{\"path\":\"a\"}"},
      {"the recipient in the role part", "<|start|>assistant to=functions.list<|channel|>commentary json<|message|>{}",
       "", "", "<|channel|>commentary to=functions.list <|constrain|>json<|message|>{}"},
      {"lone close", "step one\nstep two</think>\nAnswer", "\nAnswer", "step one\nstep two", "", true},
      {"a close after an open is no lone close", "<think>a</think>b</think>c", "bc", "a"},
      {"unknown bars are text", "a <|x|> b", "a <|x|> b", ""},
  };
  for (const auto& c : cases) {
    // Every cut from 0 to the full length is tried, so each tag, and each harmony marker, is split
    // at every one of its bytes.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      // Merged as the stream parser merges: a lone close moves what was visible.
      thinkFilter f;
      std::string visible, thought, call;
      bool lone = false;
      for (int step = 0; step < 3; ++step) {
        thinkFilter::Parts p;
        if (step == 2) {
          f.Flush(p);
        } else {
          f.Process(step == 0 ? c.text.substr(0, cut) : c.text.substr(cut), p);
        }
        // A lone close means the text before it was thought that the prompt had opened, so
        // whatever was already shown as visible is moved into thought, as the stream parser does.
        if (p.LoneClose) {
          thought += visible;
          visible.clear();
          lone = true;
        }
        visible += p.Visible;
        thought += p.Thought;
        call += p.Call;
      }
      EXPECT_EQ(visible, c.visible) << c.name << ", cut at " << cut;
      EXPECT_EQ(thought, c.thought) << c.name << ", cut at " << cut;
      EXPECT_EQ(call, c.call) << c.name << ", cut at " << cut;
      EXPECT_EQ(lone, c.loneClose) << c.name << ", cut at " << cut;
    }
  }
}

// Builds n lines that cycle through `distinct` different texts numbered with four digits; when sep
// is given, a separator line follows each one.
std::string Lines(int n, int distinct, std::string_view sep = "") {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += fmt::format("line number {:04} of the answer\n", i % distinct);
    if (!sep.empty()) s += std::string(sep) + "\n";
  }
  return s;
}

// Per these rows: among the last 30 lines, 8 distinct texts is a loop and 9 is not; with 20 lines,
// 5 is a loop and 6 is not; fewer than 10 lines never loop. Separator lines are not counted,
// surrounding blanks are trimmed before lines are compared, and lines before the last 30 are
// ignored.
TEST(RepetitionTest, LastThirtyLinesDecide) {
  struct Case {
    std::string name;
    std::string text;
    bool looping;
  };
  const Case cases[] = {
      {"short text", std::string(499, 'x') + "\n", false},
      {"8 distinct of 30", Lines(40, 8), true},
      {"9 distinct of 30", Lines(40, 9), false},
      {"many distinct lines earlier do not matter", Lines(60, 60) + Lines(30, 2), true},
      {"fewer than 10 lines", std::string(600, 'y') + "\n" + Lines(8, 1), false},
      {"separators not counted", Lines(5, 1, "---") + Lines(4, 1, "***") + std::string(300, ' '), false},
      {"white space trimmed", Lines(29, 8) + "   line number 0000 of the answer  \n", true},
      {"20 lines, 6 distinct", Lines(20, 6), false},
      {"20 lines, 5 distinct", Lines(20, 5), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRepeating(c.text), c.looping) << c.name;
  }
}

TEST(RepetitionTest, IncrementalCheckAgreesAtEveryLength) {
  const std::string texts[] = {
      Lines(60, 60) + Lines(40, 3),
      Lines(30, 30, "```") + Lines(35, 8) + "tail without a line feed",
      std::string(2000, 'q') + "\n\n\n" + Lines(12, 1),
  };
  for (const auto& t : texts) {
    repetitionDetector d;
    // The step 1 + len % 37 gives lengths 1, 3, 7, 15, 31, 63, 90 and so on, so the prefixes end
    // at irregular points across line boundaries without checking every length. One detector sees
    // every prefix, so its kept state must give the same answer a fresh whole-text check gives.
    for (size_t len = 1; len <= t.size(); len += 1 + len % 37) {
      ASSERT_EQ(d.Check(std::string_view(t).substr(0, len)), IsRepeating(std::string_view(t).substr(0, len)))
          << "length " << len;
    }
  }
}

}  // namespace
}  // namespace navri::provider::openai
