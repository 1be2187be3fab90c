/*
 * Tests the MCP bridge tool. NormalizeSchema turns a server's optional input schema into compact
 * JSON text with sorted keys, and NewBridgeTool builds a tool from a server's name, description
 * and schema. A BridgeTool reports read-only status from its name, summarises a call in one line,
 * and rejects arguments that are not a JSON object before any session is used.
 */
#include "mcp/bridge_tool.h"

#include <gtest/gtest.h>

namespace navri::mcp {
namespace {

TEST(NormalizeSchemaTest, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> schema;  // nullopt: the server gave none
    std::string want;                   // "" when normalising must fail
  };
  // Normalising adds an empty properties object and type object when they are missing, turns a
  // null property into a string schema, and sorts object keys at every level while arrays such as
  // enum keep their order. A non-object type is kept and non-object properties are left alone.
  // Only a schema that is present, not null and not an object fails.
  const std::vector<Case> cases = {
      {"no schema", std::nullopt, R"({"properties":{},"type":"object"})"},
      {"null schema", "null", R"({"properties":{},"type":"object"})"},
      {"null property becomes a string",
       R"({"type":"object","properties":{"a":null,"b":{"type":"integer"}},"required":["a"]})",
       R"({"properties":{"a":{"type":"string"},"b":{"type":"integer"}},"required":["a"],"type":"object"})"},
      {"properties without type gain type object", R"({"properties":{"x":{"type":"string"}}})",
       R"({"properties":{"x":{"type":"string"}},"type":"object"})"},
      {"null properties become empty", R"({"type":"object","properties":null})",
       R"({"properties":{},"type":"object"})"},
      {"members sorted at every level, other keywords kept",
       R"({"type":"object","description":"d","properties":{"z":{"type":"string","enum":["b","a"]},"a":{"type":"number","minimum":1.5}},"additionalProperties":false})",
       R"({"additionalProperties":false,"description":"d","properties":{"a":{"minimum":1.5,"type":"number"},"z":{"enum":["b","a"],"type":"string"}},"type":"object"})"},
      {"existing type kept even when not object", R"({"type":"array","items":{}})",
       R"({"items":{},"properties":{},"type":"array"})"},
      {"properties that are not an object stay", R"({"type":"object","properties":[1]})",
       R"({"properties":[1],"type":"object"})"},
      {"schema that is not an object", R"("text")", ""},
      {"array schema", R"([1])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Json> in;
    if (c.schema) in = Json::parse(*c.schema);
    auto got = NormalizeSchema(in);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(BridgeToolTest, NewBridgeToolKeepsServerTextsAndNamesSchemaFailures) {
  auto ok = NewBridgeTool({"get_weather", "", Json::parse(R"({"properties":{"city":null}})")}, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Name(), "get_weather");
  EXPECT_EQ((*ok)->Description(), "");
  // The null property city becomes a string schema, and the empty description passes through
  // unchanged.
  EXPECT_EQ((*ok)->Parameters(), R"({"properties":{"city":{"type":"string"}},"type":"object"})");
  EXPECT_FALSE((*ok)->NeedsConfirm("{}"));

  // A schema that is a JSON string fails, and the error names the tool quoted.
  auto bad = NewBridgeTool({"odd", "d", Json("str")}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "normalize schema for \"odd\": input schema is not a JSON object");
}

TEST(BridgeToolTest, ReadOnlyByNamePrefix) {
  // A name is read-only only when it starts with one of the listed verbs in lower case followed by
  // an underscore: getter, Get_file, get-file and xget_file fail, while a bare get_ passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"get_file", true},     {"find_x", true},     {"list_dirs", true}, {"search_code", true}, {"analyze_it", true},
      {"discover_all", true}, {"fetch_url", true},  {"getter", false},   {"Get_file", false},   {"get-file", false},
      {"write_file", false},  {"xget_file", false}, {"get_", true},      {"", false},
  };
  for (const auto& [name, want] : cases) {
    BridgeTool t(name, "", "{}", nullptr);
    EXPECT_EQ(t.IsReadOnly(), want) << name;
  }
}

TEST(BridgeToolTest, FormatCall) {
  const std::string s60(60, 'x'), s61(61, 'y'), s100(100, 'z');
  // Only a non-empty string argument is shown; numbers, booleans and empty strings are skipped,
  // and text that is not an object shows the name alone. Up to 60 characters the string appears
  // whole; beyond that the first 57 are kept and "..." is added, so 61 and 100 characters both
  // give 57 plus three dots.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"path":"/etc/hosts"})", "tool /etc/hosts"},
      {R"({"n":1,"flag":true,"path":"a"})", "tool a"},
      {R"({"empty":"","path":"b"})", "tool b"},
      {R"({"n":1})", "tool"},
      {R"({})", "tool"},
      {"", "tool"},
      {"not json", "tool"},
      {R"(["a"])", "tool"},
      {R"({"q":")" + s60 + R"("})", "tool " + s60},
      {R"({"q":")" + s61 + R"("})", "tool " + std::string(57, 'y') + "..."},
      {R"({"q":")" + s100 + R"("})", "tool " + std::string(57, 'z') + "..."},
  };
  BridgeTool t("tool", "", "{}", nullptr);
  for (const auto& [args, want] : cases) EXPECT_EQ(t.FormatCall(args), want) << args;
}

TEST(BridgeToolTest, ArgumentsThatAreNotAnObjectFailTheCall) {
  BridgeTool t("tool", "", "{}", nullptr);  // never reaches the session
  // Broken JSON and valid JSON that is not an object fail alike, reported under "unmarshal
  // arguments: ".
  for (std::string_view args : {"{", "[1]", "\"s\"", "42"}) {
    auto got = t.Execute(Context::Background(), args);
    ASSERT_FALSE(got) << args;
    EXPECT_TRUE(got.error().Message().starts_with("unmarshal arguments: ")) << got.error().Message();
  }
}

}  // namespace
}  // namespace navri::mcp
