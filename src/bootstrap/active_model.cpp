#include "bootstrap/active_model.h"

namespace navri::bootstrap {

ActiveModel::ActiveModel(std::string name, std::shared_ptr<provider::Provider> client, ClientFactory factory)
    : factory_(std::move(factory)), name_(std::move(name)), profile_(model::Match(name_)), client_(std::move(client)) {}

std::string ActiveModel::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}

model::ModelPtr ActiveModel::Profile() const {
  std::lock_guard lock(mu_);
  return profile_;
}

std::shared_ptr<provider::Provider> ActiveModel::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}

void ActiveModel::Switch(const std::string& name) {
  // Built outside the lock: a request starting meanwhile takes the old client.
  std::shared_ptr<provider::Provider> client = factory_ ? factory_(name) : nullptr;
  model::ModelPtr profile = model::Match(name);
  std::vector<SwitchHook> hooks;
  {
    std::lock_guard lock(mu_);
    name_ = name;
    profile_ = profile;
    if (client) client_ = std::move(client);
    hooks = on_switch_;
  }
  for (const SwitchHook& hook : hooks) {
    if (hook) hook(name, profile);
  }
}

void ActiveModel::AddOnSwitch(SwitchHook hook) {
  std::lock_guard lock(mu_);
  on_switch_.push_back(std::move(hook));
}

Result<provider::ChatResponse> ActiveModel::Chat(const Context& ctx, const provider::ChatParams& params) {
  auto client = Client();
  if (!client) return Fail(Error("no model client"));
  return client->Chat(ctx, params);
}

Result<provider::ChatResponse> ActiveModel::ChatStream(const Context& ctx, const provider::ChatParams& params,
                                                       const provider::StreamCallback& callback) {
  auto client = Client();
  if (!client) return Fail(Error("no model client"));
  return client->ChatStream(ctx, params, callback);
}

}  // namespace navri::bootstrap
