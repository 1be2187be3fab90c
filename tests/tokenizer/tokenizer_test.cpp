#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tokenizer/pretokenizer.h"
#include "tokenizer/tokenizer.h"

// Expected ids and counts come from the tiktoken npm package:
// tools/tokenizer/reference.js regenerates samples.json and corpus/expected.json.

namespace navri::tokenizer {
namespace {

namespace fs = std::filesystem;
using provider::Message;
using provider::ToolCall;
using provider::ToolDefinition;

// The fixtures beside this file; ctest names the source tree, since __FILE__ may
// be relative to the build folder.
const fs::path kDir = [] {
  const char* src = std::getenv("NAVRI_SOURCE_DIR");
  return src != nullptr && *src != '\0' ? fs::path(src) / "tests" / "tokenizer" : fs::path(__FILE__).parent_path();
}();

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const Tokenizer& Tok() {
  static const Tokenizer tok = [] {
    auto t = New("o200k_base");
    if (!t) throw std::runtime_error(t.error().Message());
    return *t;
  }();
  return tok;
}

TEST(TokenizerTest, NewKnowsOnlyO200kBase) {
  ASSERT_TRUE(New("o200k_base"));
  for (std::string_view name : {"cl100k_base", "", "O200K_BASE", "o200k_base "}) {
    auto t = New(name);
    ASSERT_FALSE(t) << name;
    EXPECT_EQ(t.error().Message(), "tokenizer init " + text::Quote(name) + ": unknown encoding");
  }
}

TEST(TokenizerTest, MatchesReferenceOnSamples) {
  auto samples = nlohmann::json::parse(ReadFile(kDir / "samples.json"));
  ASSERT_GT(samples.size(), 50u);
  for (const auto& s : samples) {
    std::string text;
    for (int i = 0, n = s.value("repeat", 1); i < n; ++i) text += s["text"].get<std::string>();
    text += s.value("suffix", "");
    auto want = s["ids"].get<std::vector<uint32_t>>();
    std::string label = s.dump().substr(0, 80);
    EXPECT_EQ(Tok().Encode(text), want) << label;
    EXPECT_EQ(Tok().CountTokens(text), static_cast<int64_t>(want.size())) << label;
    EXPECT_EQ(Tok().Decode(want), text) << label;
  }
}

TEST(TokenizerTest, MatchesReferenceOnCorpus) {
  auto expected = nlohmann::json::parse(ReadFile(kDir / "corpus" / "expected.json"));
  ASSERT_GE(expected.size(), 10u);
  for (const auto& [name, want] : expected.items()) {
    std::string text = ReadFile(kDir / "corpus" / name);
    ASSERT_FALSE(text.empty()) << name;
    int64_t count = want["count"].get<int64_t>();
    EXPECT_EQ(Tok().CountTokens(text), count) << name;
    EXPECT_EQ(Tok().CountTokens(text), count) << name << " (second pass, cached pieces)";
    if (want.contains("ids")) {
      EXPECT_EQ(Tok().Encode(text), want["ids"].get<std::vector<uint32_t>>()) << name;
    }
  }
}

// Classes come from Unicode 16.0, whatever the system's libraries know: letters
// added in 15.1 and 16.0 are letters, code points first assigned in 17.0 are not.
TEST(TokenizerTest, CharacterClassesFollowUnicode16) {
  using namespace cls;
  auto enc = Encoder::O200kBase();
  ASSERT_TRUE(enc);
  for (char32_t cp = 0; cp < 0x80; ++cp) ASSERT_EQ(detail::kAscii.v[cp], enc->Classes().Lookup(cp)) << uint32_t(cp);
  const uint8_t other = kPrefix | kPunct;
  struct {
    char32_t cp;
    uint8_t want;
  } cases[] = {
      {0x10D50, kUpper},          // GARAY CAPITAL LETTER A (16.0)
      {0x10D70, kLower},          // GARAY SMALL LETTER A (16.0)
      {0x1E5D0, kUpper | kLower}, // OL ONAL LETTER O (16.0, Lo)
      {0x16D40, kUpper | kLower}, // KIRAT RAI SIGN ANUSVARA (16.0, Lm)
      {0x1C89, kUpper},           // CYRILLIC CAPITAL LETTER TJE (16.0)
      {0x2FFC, other},            // IDEOGRAPHIC DESCRIPTION CHARACTER (15.1, So)
      {0x1E5F1, kNumber},         // OL ONAL DIGIT ONE (16.0)
      {0x10D69, kUpper | kLower | kPrefix | kPunct},  // GARAY VOWEL SIGN E (16.0, Mn)
      {0x16EA0, other},           // assigned only in 17.0
      {0x0378, other},            // never assigned
      {0x0085, kSpace | kPrefix}, {0x3000, kSpace | kPrefix}, {0x2028, kSpace | kPrefix},
      {0xFEFF, other}, {0x180E, other}, {0x200B, other},  // not White_Space
      {0xD800, 0}, {0x10FFFF, other},
  };
  for (auto c : cases) EXPECT_EQ(enc->Classes().Lookup(c.cp), c.want) << std::hex << uint32_t(c.cp);
}

TEST(TokenizerTest, InvalidUtf8BytesAreTokensOfTheirOwn) {
  std::string_view cases[] = {
      "\xff", "\x80", "\xc0\xaf", "\xe4\xb8", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf0\x9f\x98",
  };
  for (std::string_view bad : cases) {
    auto ids = Tok().Encode(bad);
    ASSERT_EQ(ids.size(), bad.size()) << text::Quote(bad);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Tok().Decode({&ids[i], 1}), bad.substr(i, 1));
    // A bad byte never joins the pieces around it.
    std::string mixed = "hello" + std::string(bad) + " world";
    EXPECT_EQ(Tok().CountTokens(mixed), Tok().CountTokens("hello") + static_cast<int64_t>(bad.size()) +
                                            Tok().CountTokens(" world"));
  }
}

// Any byte string, valid or not, decodes back to itself, counts as many tokens as
// it encodes to, and its ids are all in the table.
TEST(TokenizerTest, RandomBytesRoundTrip) {
  std::mt19937 rng(42);
  const std::string alphabet = std::string("aZ09 \t\r\n'/.!") + "\xd0\xb0\xe4\xb8\xad\xf0\x9f\x98\x80\x80\xff\xc3";
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    size_t len = rng() % (round % 100 == 0 ? 3000 : 60);
    for (size_t i = 0; i < len; ++i) {
      s += rng() % 4 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    auto ids = Tok().Encode(s);
    ASSERT_EQ(Tok().Decode(ids), s);
    ASSERT_EQ(Tok().CountTokens(s), static_cast<int64_t>(ids.size()));
    for (uint32_t id : ids) ASSERT_LT(id, Tok().encoder().NumTokens());
  }
}

TEST(TokenizerTest, CountMessagesAddsFixedOverheads) {
  const int64_t hello = Tok().CountTokens("Hello there");
  const int64_t name = Tok().CountTokens("read");
  const int64_t args = Tok().CountTokens(R"({"path":"a.txt"})");
  struct {
    const char* label;
    std::vector<Message> messages;
    int64_t want;
  } cases[] = {
      {"empty list", {}, 0},
      {"empty message", {Message{.Role = provider::kRoleUser}}, 4},
      {"empty tool call", {Message{.Role = provider::kRoleAssistant, .ToolCalls = {ToolCall{}}}}, 8},
      {"content", {Message{.Role = provider::kRoleUser, .Content = "Hello there"}}, hello + 4},
      {"role, reasoning and ids are not counted",
       {Message{.Role = provider::kRoleTool, .Content = "Hello there", .Reasoning = "long thoughts here",
                .ToolCallID = "call_123"}},
       hello + 4},
      {"tool calls",
       {Message{.Role = provider::kRoleAssistant,
                .Content = "Hello there",
                .ToolCalls = {ToolCall{.ID = "c1", .Name = "read", .Arguments = R"({"path":"a.txt"})"},
                              ToolCall{.ID = "c2", .Name = "read"}}},
        Message{.Role = provider::kRoleUser}},
       (hello + 4) + (name + args + 4) + (name + 4) + 4},
  };
  for (const auto& c : cases) EXPECT_EQ(Tok().CountMessagesTokens(c.messages), c.want) << c.label;
}

TEST(TokenizerTest, CountToolDefsAddsEightEach) {
  EXPECT_EQ(Tok().CountToolDefsTokens({}), 0);
  std::vector<ToolDefinition> one{ToolDefinition{}};
  EXPECT_EQ(Tok().CountToolDefsTokens(one), 8);
  std::vector<ToolDefinition> defs{
      {.Name = "read", .Description = "Read a file.", .Parameters = R"({"type":"object"})"},
      {.Name = "exec", .Description = "", .Parameters = ""},
  };
  EXPECT_EQ(Tok().CountToolDefsTokens(defs), Tok().CountTokens("read") + Tok().CountTokens("Read a file.") +
                                                 Tok().CountTokens(R"({"type":"object"})") + 8 +
                                                 Tok().CountTokens("exec") + 8);
}

TEST(TokenizerTest, TruncateKeepsWholeTextsWithinBudget) {
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "word ";
  const std::string text = "Hello, world! Привет";
  const int64_t n = Tok().CountTokens(text);
  struct {
    std::string_view text;
    int64_t max;
  } cases[] = {{long_text, 0}, {long_text, -5}, {text, n}, {text, n + 100}, {"", 1}, {"<|endoftext|>", 100}};
  for (auto c : cases) EXPECT_EQ(Tok().TruncateText(c.text, c.max), c.text) << c.max;
}

TEST(TokenizerTest, TruncateCutsOnTokenBoundaries) {
  // Mixed scripts, a CJK character split over two tokens, and a long run.
  const std::string text = "Hello, мир! 𝔘𝔫𝔦 日本語\n" + std::string(300, ' ') + "end<|endoftext|>";
  auto ids = Tok().Encode(text);
  ASSERT_GT(ids.size(), 10u);
  for (size_t k = 1; k < ids.size(); ++k) {
    std::string want = Tok().Decode(std::span(ids).first(k)) + "\n[output truncated]";
    ASSERT_EQ(Tok().TruncateText(text, static_cast<int64_t>(k)), want) << k;
  }
  EXPECT_EQ(kTruncationMarker.size(), 19u);
  // One token more than the budget: the prefix may end inside a character.
  std::string cut = Tok().TruncateText("𝔘", 1);
  auto one = Tok().Encode("𝔘");
  ASSERT_GT(one.size(), 1u);
  EXPECT_EQ(cut, Tok().Decode(std::span(one).first(1)) + "\n[output truncated]");
  EXPECT_NE(cut.substr(0, 4), "𝔘");
}

// Lowercase letters without a space: one piece as long as the text.
std::string RandomLetters(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'a');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// Inside one long piece too, the cut keeps exactly the first tokens of the
// whole piece's encoding, though the piece is encoded a window at a time.
TEST(TokenizerTest, TruncateCutsLongPiecesOnTheirTokens) {
  for (const std::string& text : {RandomLetters(5000, 7), std::string(3000, ' ') + "x", std::string(4000, '=')}) {
    auto ids = Tok().Encode(text);
    ASSERT_GT(ids.size(), 20u);
    for (size_t k : {size_t{1}, size_t{19}, ids.size() / 2, ids.size() - 1}) {
      EXPECT_EQ(Tok().TruncateText(text, static_cast<int64_t>(k)), Tok().Decode(std::span(ids).first(k)) + "\n[output truncated]")
          << text.substr(0, 10) << " " << k;
    }
  }
}

// A cancelled run stops at the next check instead of finishing the text. The
// count it gets is an upper bound (the bytes not reached count one token each),
// and a truncation cut short stays within its budget.
TEST(TokenizerTest, CancelledContextStopsLongWork) {
  std::string words;
  while (words.size() < 1'500'000) words += "Counting words, 12345 of them, again and again.\n";
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  for (const std::string& text : {RandomLetters(1'500'000, 11), words}) {
    const int64_t exact = Tok().CountTokens(text);
    const int64_t bound = Tok().CountTokens(text, ctx);
    EXPECT_GT(bound, exact) << "the count did not stop early";
    EXPECT_LE(bound, static_cast<int64_t>(text.size()));
    const std::string cut = Tok().TruncateText(text, exact - 1, ctx);
    ASSERT_TRUE(cut.ends_with(kTruncationMarker));
    const std::string kept = cut.substr(0, cut.size() - kTruncationMarker.size());
    EXPECT_LT(kept.size(), 4 * Encoder::kCheckEvery) << "the truncation did not stop early";
    EXPECT_EQ(kept, text.substr(0, kept.size()));
  }
}

TEST(TokenizerTest, DamagedTablesAreRefused) {
  auto good = Encoder::O200kBase();
  ASSERT_TRUE(good);
  std::vector<uint8_t> junk(4096, 0xAB);
  EXPECT_FALSE(Encoder::FromBlob(junk.data(), 10));
  EXPECT_FALSE(Encoder::FromBlob(junk.data(), junk.size()));
  table::Header h{};
  h.magic = table::kMagic;
  h.version = table::kVersion;
  h.num_tokens = 1000;
  h.token_info_off = 1u << 30;  // far outside the blob
  std::memcpy(junk.data(), &h, sizeof h);
  auto bad = Encoder::FromBlob(junk.data(), junk.size());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "rank table is damaged");
}

// The piece cache restarts when it fills up; counts stay exact across restarts,
// for short and long pieces alike.
TEST(TokenizerTest, CountsStayExactWhenThePieceCacheOverflows) {
  std::string text;
  for (int i = 0; i < 80000; ++i) {
    text += " w";
    for (int k = i; k > 0; k /= 26) text += static_cast<char>('a' + k % 26);
  }
  for (int i = 0; i < 300; ++i) text += std::string(2000 + i * 70, 'z') + " " + std::string(1500 + i, ' ') + "x";
  const int64_t want = static_cast<int64_t>(Tok().Encode(text).size());
  EXPECT_EQ(Tok().CountTokens(text), want);
  EXPECT_EQ(Tok().CountTokens(text), want);
}

// One piece far longer than any in the fixtures: the reference gives n/8 tokens
// for n letters 'a' and n/8 + 2 with a 'b' after them (checked for n = 1000, 20000).
TEST(TokenizerTest, HugeSinglePiece) {
  const std::string huge(300000, 'a');
  auto ids = Tok().Encode(huge);
  EXPECT_EQ(ids.size(), 37500u);
  EXPECT_EQ(Tok().Decode(ids), huge);
  EXPECT_EQ(Tok().CountTokens(huge + "b"), 37502);
}

TEST(TokenizerTest, SharedAcrossThreads) {
  std::vector<std::string> texts;
  for (const auto& e : fs::directory_iterator(kDir / "corpus")) {
    if (e.path().extension() == ".txt") texts.push_back(ReadFile(e.path()));
  }
  std::vector<int64_t> want;
  for (const auto& t : texts) want.push_back(static_cast<int64_t>(Tok().Encode(t).size()));
  const Tokenizer shared = Tok();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          size_t k = (i + static_cast<size_t>(t)) % texts.size();
          if (shared.CountTokens(texts[k]) != want[k]) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace navri::tokenizer
