#include "prompt/prompt.h"

namespace navri::prompt {

namespace {

constexpr std::string_view kRouter = R"prompt([TASK CLASSIFICATION] Before any work on it, classify the user's newest request above. Do not call any tool and do not start the task: answer with exactly one JSON object that describes how to approach it.

Keys:
- "scope": the size of the task.
  - "small": 1-5 files, a specific, well-defined request.
  - "medium": 5-15 files, multi-step work.
  - "large": 15+ files, or an analysis of the whole project.
- "strategy": chosen from the scope.
  - "direct": just do it (small tasks).
  - "plan": create a plan first (medium tasks).
  - "plan_and_subagent": plan, then delegate parts to sub-agents (large tasks).
- "needs_clarification": true only when the request is genuinely vague and cannot be acted on. A large request is not a vague one.
- "clarification_question": one short question for the user, in the language of the user's message. Only when "needs_clarification" is true.
- "extracted_facts": concrete facts named in the request: file paths, package names, criteria, constraints, technologies. An empty list when there are none.

Answer with valid JSON only: no Markdown, no code fence, no explanation before or after.

Examples:

Request: fix the typo in README.md
{"scope": "small", "strategy": "direct", "needs_clarification": false, "extracted_facts": ["README.md"]}

Request: analyse the architecture of the whole project and write a report
{"scope": "large", "strategy": "plan_and_subagent", "needs_clarification": false, "extracted_facts": ["architecture analysis", "report"]}

Request: сделай лучше
{"scope": "small", "strategy": "direct", "needs_clarification": true, "clarification_question": "Что именно нужно улучшить: код, документацию или что-то ещё?", "extracted_facts": []})prompt";

}  // namespace

std::string_view Router() { return kRouter; }

}  // namespace navri::prompt
