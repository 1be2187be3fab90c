#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"

namespace navri::bootstrap {

// The model the user last chose for a project (in the pick list or with
// /model), kept in ~/.navri/models.json so that the next start uses it.
std::optional<std::string> RememberedModel(const std::string& home, const std::string& project);
Result<void> RememberModel(const std::string& home, const std::string& project, const std::string& model);

// What the model server says of a model name.
struct ModelCheck {
  bool listed = false;  // the server gave a list of models (not all do)
  bool found = false;   // the name is on it (in any case)
  std::vector<std::string> available;
  Error err;            // why there is no list; empty when there is one
};

// Asks the server behind client for its models (GET /models) within limit.
ModelCheck CheckModel(const Context& ctx, provider::Provider& client, const std::string& name, Duration limit);

// "model \"x\" is not on the model server; it has: a, b" for a check that
// did not find the model.
std::string MissingModelText(const std::string& name, const ModelCheck& check);

}  // namespace navri::bootstrap
