#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

// The fixed texts that steer the model. Each is stored whole; the agent adds
// the date line, the working directory, the routing hint and the working
// memory around the system prompt.
namespace navri::prompt {

// The built-in system prompt of the top-level agent.
std::string_view System();
// The task classifier's instructions (one JSON object in reply), sent after
// the newest user message of the agent's own request.
std::string_view Router();
// The planner's instructions ("Step N: tool(args) — why" lines in reply).
std::string_view Planner();

// Sub-agent system prompts by key: "worker", "thinker", "explorer", "coder",
// "architect", "reviewer".
const std::map<std::string, std::string_view, std::less<>>& Roles();

}  // namespace navri::prompt
