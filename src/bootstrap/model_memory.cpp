#include "bootstrap/model_memory.h"

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace navri::bootstrap {

namespace {

constexpr size_t kMaxFile = 1 << 20;

std::string PathIn(const std::string& home) { return home + "/.navri/models.json"; }

// The file's projects object; empty when the file is missing or not ours.
Json Projects(const std::string& home) {
  auto data = file::ReadFile(PathIn(home), kMaxFile);
  if (!data) return Json::object();
  Json j = Json::parse(*data, nullptr, false);
  if (!j.is_object() || !j.contains("projects") || !j["projects"].is_object()) return Json::object();
  return j["projects"];
}

}  // namespace

std::optional<std::string> RememberedModel(const std::string& home, const std::string& project) {
  if (home.empty() || project.empty()) return std::nullopt;
  Json projects = Projects(home);
  auto it = projects.find(project);
  if (it == projects.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

Result<void> RememberModel(const std::string& home, const std::string& project, const std::string& model) {
  if (home.empty() || project.empty()) return {};
  Json projects = Projects(home);
  projects[project] = model;
  if (auto made = file::MakeDirs(home + "/.navri", 0700); !made) return Fail(made.error());
  return file::WriteFileAtomic(PathIn(home), DumpJSON(Json{{"projects", projects}}, {.indent = 2}) + "\n",
                               {.mode = 0600});
}

ModelCheck CheckModel(const Context& ctx, provider::Provider& client, const std::string& name, Duration limit) {
  ModelCheck check;
  auto* lister = dynamic_cast<provider::ModelLister*>(&client);
  if (lister == nullptr) return check;
  auto [c, cancel] = WithTimeout(ctx, limit);
  auto models = lister->ListModels(c);
  cancel();
  if (!models) {
    check.err = models.error();
    return check;
  }
  check.listed = !models->empty();
  for (const provider::ModelInfo& m : *models) {
    check.available.push_back(m.ID);
    if (text::EqualFold(m.ID, name)) check.found = true;
  }
  return check;
}

std::string MissingModelText(const std::string& name, const ModelCheck& check) {
  return "model " + text::Quote(name) + " is not on the model server; it has: " + text::Join(check.available, ", ");
}

}  // namespace navri::bootstrap
