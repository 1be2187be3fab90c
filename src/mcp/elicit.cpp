/*
 * Turns a server's elicitation request into questions for the ask view and turns the answers back
 * into the result object, or answers without asking, with defaults or a decline. AskThrough builds
 * one question per object property with QuestionFor, which draws its options from Choices and its
 * preset answer from DefaultAnswer. It calls ask once for all of them, converts each answer that
 * was not skipped with ValueOf, and lets FillDefaults supply what is still missing. Choices runs
 * again on the way back, so each answer maps to its value by matching the label text exactly.
 */
#include "mcp/elicit.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/text.h"

namespace navri::mcp {

namespace {

// A choice shown to the user and the value it stands for.
struct Choice {
  std::string label;
  Json value;
};

// The choices of an enumerated field: "enum" (with "enumNames"), or "oneOf"/"anyOf" of {"const", "title"}.
std::vector<Choice> Choices(const Json& field) {
  std::vector<Choice> out;
  const Json* source = &field;
  // For an array field, the choices come from its "items" schema; without "items", the field
  // itself is read.
  if (auto items = field.find("items"); GetString(field, "type") == "array" && items != field.end()) source = &*items;
  if (auto e = source->find("enum"); e != source->end() && e->is_array()) {
    auto names = source->find("enumNames");
    for (size_t i = 0; i < e->size(); ++i) {
      // A value that is not a string is shown as its JSON text, so 3 shows as "3". A name in
      // "enumNames" replaces it only when that name is a string at the same index.
      std::string label = (*e)[i].is_string() ? (*e)[i].get<std::string>() : DumpJSON((*e)[i]);
      if (names != source->end() && names->is_array() && i < names->size() && (*names)[i].is_string()) {
        label = (*names)[i].get<std::string>();
      }
      out.push_back({label, (*e)[i]});
    }
    // Once a field has an "enum" array, its "oneOf" and "anyOf" are not read.
    return out;
  }
  // Both lists are read, so options from "oneOf" come before those from "anyOf".
  for (const char* key : {"oneOf", "anyOf"}) {
    auto list = source->find(key);
    if (list == source->end() || !list->is_array()) continue;
    for (const auto& option : *list) {
      if (!option.is_object() || !option.contains("const")) continue;
      out.push_back({GetString(option, "title", GetString(option, "const")), option["const"]});
    }
  }
  return out;
}

// The schema's default as the answer the question starts with: the labels
// of the choices it names, yes or no, or its text.
std::vector<std::string> DefaultAnswer(const Json& field, const Json& def) {
  // A boolean default becomes "yes" or "no", the same two options QuestionFor offers for boolean
  // fields.
  if (def.is_boolean()) return {def.get<bool>() ? "yes" : "no"};
  std::vector<Choice> choices = Choices(field);
  if (choices.empty()) return {def.is_string() ? def.get<std::string>() : DumpJSON(def)};
  std::vector<std::string> out;
  for (const auto& c : choices) {
    // An array default names each choice whose value it contains, and any other default names the
    // one equal choice. A default that matches no choice gives an empty list.
    bool named = def.is_array() ? std::find(def.begin(), def.end(), c.value) != def.end() : def == c.value;
    if (named) out.push_back(c.label);
  }
  return out;
}

tool::ask::Question QuestionFor(const std::string& name, const Json& field, bool required) {
  tool::ask::Question q;
  std::string title = GetString(field, "title", name);
  q.Text = title;
  if (std::string d = GetString(field, "description"); !d.empty()) q.Text += " — " + d;
  if (auto def = field.find("default"); def != field.end()) {
    q.Text += " (default: " + (def->is_string() ? def->get<std::string>() : DumpJSON(*def)) + ")";
  } else if (!required) {
    q.Text += " (optional)";
  }
  q.Optional = !required;
  // A boolean field gets fixed options and never becomes a multiple-choice question.
  if (GetString(field, "type") == "boolean") {
    q.Options = {"yes", "no"};
  } else {
    for (const auto& c : Choices(field)) q.Options.push_back(c.label);
    q.Multiple = GetString(field, "type") == "array";
  }
  if (auto def = field.find("default"); def != field.end()) q.Defaults = DefaultAnswer(field, *def);
  return q;
}

// The answer as the field's type, or null when it gives nothing usable (the default then applies).
Json ValueOf(const Json& field, const tool::ask::Answer& a) {
  std::string type = GetString(field, "type");
  std::vector<Choice> choices = Choices(field);
  auto pick = [&](const std::string& label) -> Json {
    for (const auto& c : choices) {
      if (c.label == label) return c.value;
    }
    return nullptr;
  };
  // The first selected option takes precedence over typed text. Array fields use only the
  // selections.
  std::string text(text::TrimSpace(a.Selected.empty() ? a.Text : a.Selected.front()));
  if (type == "array") {
    Json out = Json::array();
    for (const auto& s : a.Selected) {
      if (Json v = pick(s); !v.is_null()) out.push_back(v);
    }
    // With nothing selected the answer is null, so the default applies. If none of the selections
    // match a label, the empty array is kept.
    return a.Selected.empty() ? Json() : out;
  }
  if (text.empty()) return nullptr;
  // When the field has choices, text that matches no label gives null.
  if (!choices.empty()) return pick(text);
  // Any other text is false rather than null, so "no" and "x" both give false.
  if (type == "boolean") return text == "yes" || text == "true";
  if (type == "integer") {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be a number: "12" gives 12, while "12a" or "+12" gives null.
    return ec == std::errc() && end == text.data() + text.size() ? Json(v) : Json();
  }
  if (type == "number") {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // "1.5" gives 1.5, but "1.5x" stops at 'x' and gives null.
    return end != nullptr && *end == '\0' ? Json(v) : Json();
  }
  return text;
}

bool IsForm(const Json& params) {
  // A request without "mode" counts as a form.
  std::string mode = GetString(params, "mode", "form");
  auto schema = params.find("requestedSchema");
  return mode == "form" && schema != params.end() && schema->is_object();
}

}  // namespace

Result<ElicitMode> ParseElicitMode(std::string_view text) {
  if (text == "ask") return ElicitMode::kAsk;
  if (text == "defaults") return ElicitMode::kDefaults;
  if (text == "decline") return ElicitMode::kDecline;
  return Fail(Error("unknown elicitation mode " + text::Quote(text) + " (ask, defaults or decline)"));
}

Json FillDefaults(const Json& requested_schema, Json content) {
  if (!content.is_object()) content = Json::object();
  auto props = requested_schema.find("properties");
  if (props == requested_schema.end() || !props->is_object()) return content;
  for (const auto& [name, field] : props->items()) {
    // Fields that content already holds keep their values, and fields whose schema is not an
    // object get no default.
    if (content.contains(name) || !field.is_object()) continue;
    if (auto def = field.find("default"); def != field.end()) content[name] = *def;
  }
  return content;
}

Json DeclineAnswer() { return Json{{"action", "decline"}}; }

Json AnswerWithDefaults(const Json& params) {
  if (!IsForm(params)) return DeclineAnswer();
  return Json{{"action", "accept"}, {"content", FillDefaults(params["requestedSchema"], Json::object())}};
}

ElicitHandler HandlerFor(ElicitMode mode, ElicitHandler ask) {
  switch (mode) {
    case ElicitMode::kAsk:
      // Ask mode with a null handler falls through to decline.
      if (ask) return ask;
      break;
    case ElicitMode::kDefaults:
      return [](const Context&, const Json& params) { return AnswerWithDefaults(params); };
    case ElicitMode::kDecline:
      break;
  }
  return [](const Context&, const Json&) { return DeclineAnswer(); };
}

ElicitHandler AskThrough(tool::ask::Handler ask) {
  return [ask = std::move(ask)](const Context& ctx, const Json& params) -> Json {
    // A missing handler or a request that is not a form is declined without asking.
    if (!ask || !IsForm(params)) return DeclineAnswer();
    const Json& schema = params["requestedSchema"];
    std::vector<std::string> names;
    std::vector<tool::ask::Question> questions;
    std::set<std::string> required;
    if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
      for (const auto& n : *r) {
        if (n.is_string()) required.insert(n.get<std::string>());
      }
    }
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      for (const auto& [name, field] : props->items()) {
        if (!field.is_object()) continue;
        names.push_back(name);
        questions.push_back(QuestionFor(name, field, required.contains(name)));
      }
    }
    // The server's message leads the first question, so the user knows who asks and why.
    std::string message = GetString(params, "message");
    if (!questions.empty() && !message.empty()) questions.front().Text = message + " — " + questions.front().Text;
    auto answers = ask(ctx, questions);
    // If the ask call fails or the user skips the whole set, the request is declined.
    if (!answers || answers->Skipped) return DeclineAnswer();
    Json content = Json::object();
    // names and questions share indexes. The loop also stops at the end of the answers, so
    // questions left unanswered are simply missing from content.
    for (size_t i = 0; i < names.size() && i < answers->Answers.size(); ++i) {
      if (answers->Answers[i].Skipped) continue;
      Json v = ValueOf(schema["properties"][names[i]], answers->Answers[i]);
      if (!v.is_null()) content[names[i]] = std::move(v);
    }
    return Json{{"action", "accept"}, {"content", FillDefaults(schema, std::move(content))}};
  };
}

}  // namespace navri::mcp
