#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace navri::tool {

class Tool;

// What the user let run without asking: --approve of `navri run`, or in the
// chat kNone until "allow all" makes it kAll for the rest of the run.
enum class Approve { kNone, kEdits, kAll };

// "none", "edits" or "all".
navri::Result<Approve> ParseApprove(std::string_view text);

// Whether the front end can put a question to a person (the chat can;
// `navri run` and the service cannot).
enum class Asking { kCanAsk, kNobody };

enum class Decision { kRun, kAsk, kRefuse };

struct Verdict {
  Decision decision = Decision::kRun;
  // Why a call asks whatever was approved, or why it was refused; "" for an
  // ordinary confirmation.
  std::string reason;
};

struct ApprovalPolicy {
  Approve approve = Approve::kNone;
  Asking asking = Asking::kNobody;
  // The project folder; writes outside it always ask. Empty: the working directory.
  std::string project_dir;
};

// The one rule every front end follows for a call of t (named name) with
// arguments: it runs, it asks the user, or (nobody to ask) it is refused.
// Writes outside the project folder, into .git/ or into .navri/ ask whatever
// was approved.
Verdict Decide(const Tool& t, std::string_view name, std::string_view arguments, const ApprovalPolicy& policy);

// Why writing path must be asked about ("" when it need not): outside
// project_dir, or into its .git/ or .navri/ folder. Symbolic links are followed.
std::string GuardedWrite(std::string_view path, std::string_view project_dir);

}  // namespace navri::tool
