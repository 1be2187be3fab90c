#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/model.h"
#include "provider/provider.h"

namespace navri::bootstrap {

// The model in use and the client that talks to it, in one place. The
// agent, its sub-agents, the planner, the summarizer and the front end all
// hold this object and read the name and the client from it, so a switch
// changes what every next request, the status bar and the commands see.
class ActiveModel final : public provider::Provider {
 public:
  // A client for another model on the same server; empty: no switching.
  using ClientFactory = std::function<std::shared_ptr<provider::Provider>(const std::string& model)>;
  // Told after each switch (on the switching task).
  using SwitchHook = std::function<void(const std::string& name, const model::ModelPtr& profile)>;

  ActiveModel(std::string name, std::shared_ptr<provider::Provider> client, ClientFactory factory = nullptr);

  std::string Name() const;
  model::ModelPtr Profile() const;
  // The current client itself, for what only it knows (its base URL, whether
  // it lists models: test Client(), not this object, for ModelLister).
  std::shared_ptr<provider::Provider> Client() const;
  bool CanSwitch() const { return static_cast<bool>(factory_); }

  // Uses name from the next request on: a new client from the factory (the
  // old one stays when the factory gives none) and the family profile.
  void Switch(const std::string& name);
  // Adds a hook told after each switch, after those added before it.
  void AddOnSwitch(SwitchHook hook);

  // The current client's; a request already running keeps the client it started with.
  Result<provider::ChatResponse> Chat(const Context& ctx, const provider::ChatParams& params) override;
  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams& params,
                                            const provider::StreamCallback& callback) override;

 private:
  const ClientFactory factory_;
  mutable std::mutex mu_;  // guards the four below
  std::string name_;
  model::ModelPtr profile_;
  std::shared_ptr<provider::Provider> client_;
  std::vector<SwitchHook> on_switch_;
};

}  // namespace navri::bootstrap
