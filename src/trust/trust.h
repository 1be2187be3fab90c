#pragma once

#include <string>
#include <vector>

#include "base/error.h"

// Trusted folders: a project's own settings (.navri/config.json, .navri/mcp.json)
// change which model server is called and which programs start, so they apply
// only in a folder the user has said to trust, and only as they were when the
// user said so.
namespace navri::trust {

// The project's files that change what navri does.
struct ProjectFiles {
  std::string root;                // the project folder
  std::vector<std::string> paths;  // those of .navri/config.json and .navri/mcp.json that exist
  std::string digest;              // hex SHA-256 over both files as they are now
};

// The files under root as they are now.
Result<ProjectFiles> Inspect(const std::string& root);

// What the user said of a folder.
struct Record {
  std::string root;
  bool trusted = false;
  std::string digest;  // of the files the answer was given for
  std::string at;      // when, UTC "2026-01-02T03:04:05Z"
};

// ~/.navri/trusted.json.
std::string RegistryPath(const std::string& home);

// Every answer kept, by folder; none when the file does not exist.
Result<std::vector<Record>> List(const std::string& home);

enum class Verdict {
  kNoFiles,   // nothing to trust: the project has neither file
  kTrusted,   // trusted, and the files have not changed since
  kDeclined,  // the user said no to these very files
  kUnknown,   // never asked, or the files changed since the answer
};

// What applies to files now.
Result<Verdict> Check(const std::string& home, const ProjectFiles& files);

// Keeps the answer for files (replacing an earlier one for the folder). The
// file is private (0600) and replaced atomically.
Result<void> Remember(const std::string& home, const ProjectFiles& files, bool trusted);

// Forgets the answer for root; false when there was none.
Result<bool> Revoke(const std::string& home, const std::string& root);

// What trusting the folder would do, for the question and `navri trust`: the
// files, and the command (or URL) of each MCP server the project's file starts.
std::string Describe(const ProjectFiles& files);

}  // namespace navri::trust
