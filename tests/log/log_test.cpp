/*
 * Tests the structured logger's three line formats: PrettyHandler writes coloured terminal lines,
 * TextHandler writes key=value lines and JSONHandler writes one JSON object per line, each taking
 * a Record and passing finished lines to a Writer. Handlers derived with WithAttrs and WithGroup
 * carry preset attributes and a group prefix, and Logger wraps a handler with a minimum level. The
 * fixture's Capture writer collects lines and At builds records at one fixed instant, so whole
 * lines compare exactly; other tests write through a file, a pseudo-terminal and a pipe.
 */
#include "log/json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace navri::log {
namespace {

using namespace std::chrono_literals;

// These are the dim and reset styling sequences the pretty format wraps around times, keys and
// values; expected lines are assembled from them.
const std::string D = "\033[2m";
const std::string R = "\033[0m";

// Lines are checked against a fixed time; local time is made UTC for that.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With TZ forced to UTC, local-time formatting of the fixed record time gives 14:07:09 on
    // every machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  Writer Capture() {
    // Each Handle call appends its finished line, trailing newline included, to lines_ and reports
    // success.
    return [this](std::string_view line) -> Result<void> {
      lines_.emplace_back(line);
      return {};
    };
  }

  static Record At(int level, std::string msg, std::vector<Attr> attrs = {}) {
    Record r;
    // The time is 2024-03-05 at 14:07:09.123 UTC: the pretty line shows 14:07:09, while the text
    // and JSON lines show 2024-03-05T14:07:09.123Z.
    r.time = TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5).time_since_epoch() + 14h + 7min +
                       9s + 123ms);
    r.level = level;
    r.message = std::move(msg);
    r.attrs = std::move(attrs);
    return r;
  }

  std::vector<std::string> lines_;
};

TEST_F(LogTest, PrettyLineIsExact) {
  PrettyHandler h(Capture(), {});
  ASSERT_TRUE(h.Handle(At(kWarn, "mcp connect failed", {{"server", "fs"}, {"error", Error("dial: refused")}})));
  ASSERT_EQ(lines_.size(), 1u);
  // The layout is two spaces, a dim bar, the dim time, the level in bold yellow padded to five
  // characters, and the bold message. Each attribute follows dimmed after two spaces, and an Error
  // value prints as its message.
  EXPECT_EQ(lines_[0], "  " + D + "│" + R + " " + D + "14:07:09" + R + " \033[1;33mWARN " + R +
                          " \033[1mmcp connect failed" + R + "  " + D + "server=fs" + R + "  " + D +
                          "error=dial: refused" + R + "\n");
}

TEST_F(LogTest, LevelNamesAndColours) {
  struct Case {
    int level;
    std::string pretty;  // colour and padded name as the pretty line shows them
    std::string text;    // the plain format's name
  };
  // The text name counts from the nearest named level at or below: -8 is DEBUG-4 since DEBUG is
  // -4, and 7 is WARN+3 since WARN is 4. The pretty line shows only that band's padded name and
  // colour: dim DEBUG, cyan INFO, yellow WARN, red ERROR.
  const Case cases[] = {
      {-8, D + "DEBUG", "DEBUG-4"},          {-4, D + "DEBUG", "DEBUG"},
      {-2, D + "DEBUG", "DEBUG+2"},          {0, "\033[1;36mINFO ", "INFO"},
      {2, "\033[1;36mINFO ", "INFO+2"},      {4, "\033[1;33mWARN ", "WARN"},
      {7, "\033[1;33mWARN ", "WARN+3"},      {8, "\033[1;31mERROR", "ERROR"},
      {12, "\033[1;31mERROR", "ERROR+4"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    // A level of -100 keeps every case's record from being dropped by the minimum level.
    PrettyHandler pretty(Capture(), {.level = -100});
    TextHandler text(Capture(), {.level = -100});
    ASSERT_TRUE(pretty.Handle(At(c.level, "m")));
    ASSERT_TRUE(text.Handle(At(c.level, "m")));
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_NE(lines_[0].find(D + "14:07:09" + R + " " + c.pretty + R + " "), std::string::npos)
        << c.level << ": " << lines_[0];
    EXPECT_EQ(lines_[1], "time=2024-03-05T14:07:09.123Z level=" + c.text + " msg=m\n") << c.level;
    EXPECT_EQ(LevelName(c.level), c.text);
  }
}

// With default Options nothing below INFO is written: Debug at -4 and level -1 both disappear, and
// a logger derived by With and WithGroup keeps the same minimum.
TEST_F(LogTest, MinimumLevelDropsRecords) {
  for (bool pretty : {true, false}) {
    lines_.clear();
    std::shared_ptr<Handler> h = pretty ? std::shared_ptr<Handler>(std::make_shared<PrettyHandler>(Capture(), Options{}))
                                        : std::make_shared<TextHandler>(Capture(), Options{});
    Logger l(h);
    l.Debug("hidden");
    l.Log(-1, "hidden too");
    l.Info("shown");
    l.With({{"k", 1}}).WithGroup("g").Debug("hidden as well");
    ASSERT_EQ(lines_.size(), 1u) << pretty;
    EXPECT_NE(lines_[0].find("shown"), std::string::npos);
  }
}

// The pretty line shows every attribute, preset ones too, under the group
// path in force when the line is written.
TEST_F(LogTest, PrettyGroupsAndAttributeOrder) {
  auto base = std::make_shared<PrettyHandler>(Capture(), Options{});
  struct Case {
    std::string name;
    std::shared_ptr<Handler> h;
    std::string want;
  };
  const Case cases[] = {
      {"group then attr", base->WithGroup("mcp")->WithAttrs({{"server", "fs"}}), "mcp.server=fs"},
      {"attr then group", base->WithAttrs({{"server", "fs"}})->WithGroup("mcp"), "mcp.server=fs"},
      {"nested groups", base->WithGroup("a")->WithGroup("b")->WithAttrs({{"k", 1}}), "a.b.k=1"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    ASSERT_TRUE(c.h->Handle(At(kInfo, "m", {{"own", "x"}})));
    ASSERT_EQ(lines_.size(), 1u);
    // The group part is everything up to the last dot, e.g. "a.b.k=1" gives "a.b.", and the
    // record's own attribute must follow the preset one under that same prefix.
    std::string group = c.want.substr(0, c.want.rfind('.') + 1);
    EXPECT_NE(lines_[0].find("  " + D + c.want + R + "  " + D + group + "own=x" + R + "\n"), std::string::npos)
        << c.name << ": " << lines_[0];
  }

  lines_.clear();
  auto h = base->WithAttrs({{"a", 1}})->WithAttrs({{"b", 2}});
  // An attribute with an empty key is left out, so c=3 is followed directly by d=4. Presets from
  // the two WithAttrs calls come first, in the order they were added.
  ASSERT_TRUE(h->Handle(At(kInfo, "m", {{"c", 3}, {"", ""}, {"d", 4}})));
  std::string want = "  " + D + "a=1" + R + "  " + D + "b=2" + R + "  " + D + "c=3" + R + "  " + D + "d=4" + R + "\n";
  EXPECT_TRUE(lines_[0].ends_with(want)) << lines_[0];
}

TEST_F(LogTest, PrettyRewritesOnlyTheRecordsOwnAttributes) {
  Options opts;
  opts.replace_attr = [](const std::vector<std::string>& groups, Attr a) {
    EXPECT_TRUE(groups.empty());
    if (a.key == "secret") return Attr("secret", "***");
    if (a.key == "drop") return Attr();
    return a;
  };
  // The preset "secret" shows unchanged while the record's own "secret" is masked and "drop"
  // vanishes, so replace_attr reaches only the record's attributes.
  auto h = PrettyHandler(Capture(), opts).WithAttrs({{"secret", "preset"}});
  ASSERT_TRUE(h->Handle(At(kInfo, "m", {{"secret", "s3cr3t"}, {"drop", "x"}})));
  EXPECT_TRUE(lines_[0].ends_with("  " + D + "secret=preset" + R + "  " + D + "secret=***" + R + "\n")) << lines_[0];
}

TEST_F(LogTest, ValueTexts) {
  struct Case {
    Value v;
    std::string want;
  };
  // Floats switch to exponent form the way printf's %g does: 100000 stays plain while 1e6 and
  // 0.00001 do not. A duration prints in seconds, a group as bracketed key=value pairs, and a time
  // as UTC with milliseconds.
  const Case cases[] = {
      {std::string("two words"), "two words"},
      {int64_t{-42}, "-42"},
      {uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {0.5, "0.5"},
      {100000.0, "100000"},
      {1e6, "1e+06"},
      {0.00001, "1e-05"},
      {true, "true"},
      {Duration(1500ms), "1.5s"},
      {Error("read body: eof"), "read body: eof"},
      {std::vector<Attr>{{"k", "v"}, {"n", 2}}, "[k=v n=2]"},
      {TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 1 / 2).time_since_epoch() + 3h + 4min + 5s + 6ms),
       "2024-01-02T03:04:05.006Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueText(c.v), c.want);
}

TEST_F(LogTest, TextLineQuoting) {
  struct Case {
    std::string key, value, want;
  };
  const Case cases[] = {
      {"k", "plain", "k=plain"},
      {"k", "", "k=\"\""},
      {"k", "a b", "k=\"a b\""},
      {"k", "a=b", "k=\"a=b\""},
      {"k", "say \"hi\"", "k=\"say \\\"hi\\\"\""},
      {"k", "line\nbreak", "k=\"line\\nbreak\""},
      {"k", "back\\slash", "k=back\\slash"},
      {"k", "привет", "k=привет"},
      {"k", "\xff", "k=\"\\xff\""},
      {"k", "nbsp\u00a0", "k=\"nbsp\\u00a0\""},
      {"my key", "v", "\"my key\"=v"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    TextHandler h(Capture(), {});
    ASSERT_TRUE(h.Handle(At(kInfo, "m", {{c.key, c.value}})));
    EXPECT_EQ(lines_[0], "time=2024-03-05T14:07:09.123Z level=INFO msg=m " + c.want + "\n") << c.value;
  }
  lines_.clear();
  TextHandler h(Capture(), {});
  // The message is quoted like a value because it holds a space; a 1500ms duration prints as 1.5s.
  ASSERT_TRUE(h.Handle(At(kError, "request failed", {{"elapsed", 1500ms}, {"n", 3}, {"error", Error("a b")}})));
  EXPECT_EQ(lines_[0],
            "time=2024-03-05T14:07:09.123Z level=ERROR msg=\"request failed\" elapsed=1.5s n=3 error=\"a b\"\n");
}

// A chat message or an error body holding escape sequences or line breaks
// must not reach the operator's terminal raw, nor start a line of its own.
TEST_F(LogTest, ControlCharactersAreEscapedInBothFormats) {
  struct Case {
    std::string raw;
    std::string pretty;  // as the coloured line shows it
    std::string text;    // as the plain line writes it
  };
  const Case cases[] = {
      {"clear\033[2J", "clear\\x1b[2J", "\"clear\\x1b[2J\""},
      {"a\nlevel=ERROR msg=forged", "a\\nlevel=ERROR msg=forged", "\"a\\nlevel=ERROR msg=forged\""},
      {"title\033]0;PWNED\a", "title\\x1b]0;PWNED\\x07", "\"title\\x1b]0;PWNED\\a\""},
      {"cr\rdel\x7f", "cr\\rdel\\x7f", "\"cr\\rdel\\x7f\""},
      {"c1 \u009b2J", "c1 \\u009b2J", "\"c1 \\u009b2J\""},
      {"raw \x9b" "2J", "raw \\x9b2J", "\"raw \\x9b2J\""},
      {"tab\tkept", "tab\tkept", "\"tab\\tkept\""},
      {"привет", "привет", "привет"},
  };
  for (const auto& c : cases) {
    // The trace shows the case quoted, so a failure report does not replay the raw control bytes.
    SCOPED_TRACE(text::Quote(c.raw));
    lines_.clear();
    PrettyHandler pretty(Capture(), {});
    TextHandler plain(Capture(), {});
    // The raw string is message, key and value at once, so all three paths through each handler
    // are checked.
    for (Handler* h : {static_cast<Handler*>(&pretty), static_cast<Handler*>(&plain)}) {
      ASSERT_TRUE(h->Handle(At(kInfo, c.raw, {{c.raw, c.raw}})));
    }
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_NE(lines_[0].find(" \033[1m" + c.pretty + R + "  " + D + c.pretty + "=" + c.pretty + R + "\n"),
              std::string::npos)
        << lines_[0];
    EXPECT_EQ(lines_[1], "time=2024-03-05T14:07:09.123Z level=INFO msg=" + c.text + " " + c.text + "=" + c.text + "\n");
    // Beyond our own styling, no escape or control byte is left.
    std::string rest = lines_[0];
    // Removing the handler's own dim, reset, bold and cyan sequences leaves only bytes that came
    // from the record.
    for (const std::string& ours : {D, R, std::string("\033[1m"), std::string("\033[1;36m")}) {
      rest = text::ReplaceAll(rest, ours, "");
    }
    for (const std::string& line : {rest, lines_[1]}) {
      // The loop stops before the last byte, which is the line's own newline.
      for (size_t i = 0; i + 1 < line.size(); ++i) {
        auto b = static_cast<unsigned char>(line[i]);
        EXPECT_FALSE((b < 0x20 && b != '\t') || b == 0x7F) << "byte " << int(b) << " at " << i;
      }
      // The UTF-8 form of the C1 control must also be gone from both lines, not only single
      // control bytes.
      EXPECT_EQ(line.find("\u009b"), std::string::npos);
    }
  }
}

TEST_F(LogTest, TextGroups) {
  auto base = std::make_shared<TextHandler>(Capture(), Options{});
  struct Case {
    std::string name;
    std::shared_ptr<Handler> h;
    std::vector<Attr> attrs;
    std::string want;
  };
  // An attribute preset before WithGroup stays unprefixed, while one given after it takes the
  // prefix. A group value flattens into dotted keys, and an empty group value writes nothing.
  const Case cases[] = {
      {"group then attr", base->WithGroup("mcp")->WithAttrs({{"server", "fs"}}), {{"k", 1}}, "mcp.server=fs mcp.k=1"},
      {"attr then group", base->WithAttrs({{"server", "fs"}})->WithGroup("mcp"), {{"k", 1}}, "server=fs mcp.k=1"},
      {"group value", base, {{"req", std::vector<Attr>{{"id", 7}, {"path", "/a b"}}}}, "req.id=7 req.path=\"/a b\""},
      {"empty group value", base, {{"req", std::vector<Attr>{}}, {"k", 1}}, "k=1"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    ASSERT_TRUE(c.h->Handle(At(kInfo, "m", c.attrs)));
    EXPECT_EQ(lines_[0], "time=2024-03-05T14:07:09.123Z level=INFO msg=m " + c.want + "\n") << c.name;
  }
}

// The JSON line has the text line's keys (time, level, msg first); control bytes,
// line breaks and bytes that are not UTF-8 cannot break the line or forge one.
TEST_F(LogTest, JSONLinesCarryTheTextLinesKeys) {
  auto base = std::make_shared<JSONHandler>(Capture(), Options{});
  auto text = std::make_shared<TextHandler>(Capture(), Options{});
  struct Case {
    std::string name;
    // The same derivation is applied to the JSON and the text handler, so both lines come from
    // identical setups.
    std::function<std::shared_ptr<Handler>(const std::shared_ptr<Handler>&)> derive;
    std::vector<Attr> attrs;
    std::string want;  // after "time":...,"level":"INFO","msg":"m"
  };
  // Integers, floats and booleans stay JSON values, while durations and errors become strings, and
  // NaN, which JSON cannot hold, becomes "NaN". Presets come before grouped keys, which are
  // written dotted. A newline and ESC are escaped, and the lone byte 0x9b becomes the UTF-8
  // replacement character. A URL password and a password= parameter are masked as ***.
  const Case cases[] = {
      {"kinds", [](auto h) { return h; },
       {{"n", 3}, {"u", 7ul}, {"f", 1.5}, {"ok", true}, {"d", 1500ms}, {"err", Error("boom")}, {"s", "a b"}},
       R"(,"n":3,"u":7,"f":1.5,"ok":true,"d":"1.5s","err":"boom","s":"a b")"},
      {"groups and presets", [](auto h) { return h->WithAttrs({{"request_id", "r1"}})->WithGroup("mcp"); },
       {{"server", "fs"}, {"req", std::vector<Attr>{{"id", 7}}}}, R"(,"request_id":"r1","mcp.server":"fs","mcp.req.id":7)"},
      {"escapes", [](auto h) { return h; }, {{"m\"sg", "a\nlevel=ERROR\033[2J\x9b"}},
       R"(,"m\"sg":"a\nlevel=ERROR\u001b[2J)" "\xEF\xBF\xBD" R"(")"},
      {"not a number", [](auto h) { return h; }, {{"nan", std::nan("")}}, R"(,"nan":"NaN")"},
      {"a password in a URL", [](auto h) { return h; }, {{"db", "postgres://u:pw@h/d?password=pw"}},
       R"(,"db":"postgres://u:***@h/d?password=***")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    ASSERT_TRUE(c.derive(base)->Handle(At(kInfo, "m", c.attrs)));
    ASSERT_TRUE(c.derive(text)->Handle(At(kInfo, "m", c.attrs)));
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], R"({"time":"2024-03-05T14:07:09.123Z","level":"INFO","msg":"m")" + c.want + "}\n");
    // Parsing with order kept shows that the line is one well-formed object.
    auto parsed = ParseOrderedJSON(lines_[0]);
    ASSERT_TRUE(parsed) << lines_[0];
    // Every key is one of the text line's.
    for (const auto& [k, v] : parsed->items()) {
      // Keys are looked up both raw and quoted, since the text line quotes a key such as m"sg.
      bool plain = lines_[1].find(k + "=") != std::string::npos;
      bool quoted = lines_[1].find(text::Quote(k) + "=") != std::string::npos;
      EXPECT_TRUE(plain || quoted) << k << " in " << lines_[1];
    }
  }
}

TEST_F(LogTest, ParseFormat) {
  EXPECT_EQ(ParseFormat("text"), Format::kText);
  EXPECT_EQ(ParseFormat("json"), Format::kJSON);
  // A trailing space and upper case are rejected, and the error shows the input quoted.
  auto bad = ParseFormat("JSON ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "expected text or json, got \"JSON \"");
}

// New writes plain text lines, without escape bytes, to a regular file and coloured pretty lines
// to a terminal.
TEST_F(LogTest, NewPicksTheFormatByOutput) {
  testing::TempDir dir;
  std::string path = dir.Path("out.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  New(fd).Warn("to a file", {{"k", "v"}});
  ::close(fd);
  std::string got = dir.Read("out.log");
  EXPECT_EQ(got.find('\033'), std::string::npos) << got;
  EXPECT_NE(got.find(" level=WARN msg=\"to a file\" k=v\n"), std::string::npos) << got;

  // A pseudo-terminal gives New a descriptor that really is a terminal; the slave side is opened
  // by the name ptsname returns.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  New(tty).Info("to a terminal");
  char buf[512];
  // One read from the master side collects what was written to the terminal.
  ssize_t n = ::read(master, buf, sizeof buf);
  ::close(tty);
  ::close(master);
  ASSERT_GT(n, 0);
  std::string screen(buf, static_cast<size_t>(n));
  EXPECT_NE(screen.find("\033[1;36mINFO " + R + " \033[1mto a terminal" + R), std::string::npos) << screen;
}

// Lines longer than a pipe's atomic write size, from eight threads through
// derived loggers, must arrive whole and one after another.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  // Each line carries 6000 bytes, so unless a line goes out as one unit, pieces from different
  // threads can interleave.
  const std::string payload(6000, 'x');
  for (bool pretty : {true, false}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string got;
    // The reader drains the pipe while the writers run, so they never stall on a full pipe, and it
    // stops at end of file once the write end is closed.
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    Logger root = pretty ? Logger(std::make_shared<PrettyHandler>(FdWriter(p[1]), Options{}))
                         : Logger(std::make_shared<TextHandler>(FdWriter(p[1]), Options{}));
    {
      // The jthreads join when this scope ends, so every line is written before the write end is
      // closed.
      std::vector<std::jthread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
          // Odd threads derive with With alone and even ones through a group first, so both
          // derived paths share the root's writer. Grouped lines write g.t=, which still contains
          // "t=".
          Logger l = t % 2 ? root.With({{"t", t}}) : root.WithGroup("g").With({{"t", t}});
          for (int i = 0; i < kLines; ++i) l.Info("line", {{"i", i}, {"p", payload}});
        });
      }
    }
    ::close(p[1]);
    reader.join();
    ::close(p[0]);

    std::set<std::pair<int, int>> seen;
    size_t start = 0;
    int count = 0;
    while (start < got.size()) {
      size_t end = got.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      std::string line = got.substr(start, end - start);
      start = end + 1;
      ++count;
      int t = -1, i = -1;
      // The search for i= starts at the preset t=, which comes before the record's own attributes.
      size_t tp = line.find("t=");
      size_t ip = line.find("i=", tp);
      ASSERT_NE(tp, std::string::npos) << line.substr(0, 200);
      ASSERT_NE(ip, std::string::npos) << line.substr(0, 200);
      t = std::atoi(line.c_str() + tp + 2);
      i = std::atoi(line.c_str() + ip + 2);
      EXPECT_NE(line.find(payload), std::string::npos);
      // A second "line" inside one line means two records ran together.
      EXPECT_EQ(line.find("line", line.find("line") + 4), std::string::npos) << "two lines in one";
      // Each (thread, index) pair must arrive exactly once.
      EXPECT_TRUE(seen.insert({t, i}).second);
    }
    EXPECT_EQ(count, kThreads * kLines) << (pretty ? "pretty" : "text");
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  }
}

}  // namespace
}  // namespace navri::log
