/*
 * Checks the two-language message layer: Set chooses the table that Current then returns,
 * ParseLanguage reduces a --lang or NAVRI_LANG value to "en" or "ru", the English and Russian
 * tables are compared entry by entry, and Format fills %-verbs from a list of values. Set changes
 * shared state that is read through Current, so the test that calls it puts Russian back before it
 * ends.
 */
#include "locale/locale.h"

#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace navri::locale {
namespace {

TEST(LocaleTest, SetChoosesEnglishOnlyForExactlyEn) {
  struct Case {
    std::string lang;
    const Messages* want;
  };
  // Only the exact text "en" selects English; upper case, a leading space, the full word, other
  // codes and the empty string all fall back to Russian.
  const Case cases[] = {{"en", &English}, {"ru", &Russian}, {"", &Russian}, {"EN", &Russian},
                        {"english", &Russian}, {" en", &Russian}, {"de", &Russian}};
  for (const auto& c : cases) {
    Set(c.lang);
    EXPECT_EQ(&Current(), c.want) << '"' << c.lang << '"';
  }
  // Restore Russian, the table every non-"en" input selects, so later tests do not inherit English
  // from the loop.
  Set("ru");
}

// --lang and NAVRI_LANG: the two languages in any case and locale form, nothing else.
TEST(LocaleTest, ParseLanguage) {
  struct Case {
    std::string text;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"en", "en"},       {"EN", "en"},          {"en_US.UTF-8", "en"}, {"en-GB", "en"}, {" ru ", "ru"},
      {"RU_ru.utf8", "ru"}, {"ru_RU@euro", "ru"}, {"english", std::nullopt}, {"fr", std::nullopt},
      {"", std::nullopt}, {"e", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLanguage(c.text), c.want) << '"' << c.text << '"';
}

// Both tables are complete, and a translated format takes the same values in
// the same order as the English one, so callers can fill either.
TEST(LocaleTest, TablesAreCompleteAndFormatsAgree) {
  auto en = Entries(English);
  auto ru = Entries(Russian);
  // Messages must hold nothing but string_view fields, so its size divided by one string_view is
  // the field count Entries has to return.
  ASSERT_EQ(en.size(), sizeof(Messages) / sizeof(std::string_view));
  ASSERT_EQ(ru.size(), en.size());
  // Only %s, %d, %q and %% are collected, in order, so a translation that drops, adds or reorders
  // a verb yields a different joined string.
  const std::regex verb("%[sdq%]");
  auto verbs = [&](std::string_view s) {
    std::string out;
    for (std::cregex_iterator it(s.data(), s.data() + s.size(), verb), end; it != end; ++it) out += it->str();
    return out;
  };
  for (size_t i = 0; i < en.size(); ++i) {
    EXPECT_EQ(en[i].first, ru[i].first);
    EXPECT_FALSE(en[i].second.empty()) << en[i].first;
    EXPECT_FALSE(ru[i].second.empty()) << ru[i].first;
    EXPECT_EQ(verbs(en[i].second), verbs(ru[i].second)) << en[i].first;
  }
  EXPECT_EQ(Russian.DescServe, "Запуск HTTP API сервера");
  EXPECT_EQ(English.Title, "N A V R I");
}

TEST(LocaleTest, Format) {
  struct Case {
    std::string got, want;
  };
  // Values fill verbs in order. When they run out, as with HistoryCompressed's second %d, the verb
  // renders as %!d(MISSING), and a trailing % with no verb is kept as written.
  const Case cases[] = {
      {Format(English.UnknownCommand, {"foo"}), "unknown command: /foo (/help for list)"},
      {Format(Russian.ModelNotFoundSwitched, {"a\"b", "c"}), "⚠ Модель \"a\\\"b\" не найдена. Переключено на \"c\"."},
      {Format(English.MCPConnected, {"fs", 12}), "fs connected (12 tools)"},
      {Format(English.DumpTokens, {"1.2k", "32k", size_t{4}}), "tokens: ~1.2k / 32k (4%)"},
      {Format(English.HistoryCompressed, {7}), "history compressed: 7 -> %!d(MISSING) messages"},
      {Format("100%", {}), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace navri::locale
