/*
 * Keeps, per project folder, the user's answer on whether that folder's .navri/config.json and
 * .navri/mcp.json may apply, tied to a SHA-256 digest of those files so that an answer stops
 * counting once they change. Inspect reads the files and builds the digest, and Check looks for an
 * entry with both the same folder and the same digest in the JSON registry under the home folder.
 * Remember and Revoke read the whole registry, change its "folders" object and write all of it
 * back. Folders are keyed by the path Normal produces, which Inspect and Revoke both apply.
 * Describe lists the files and the MCP servers the project's settings would start.
 */
#include "trust/trust.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "mcp/config.h"
#include "mcp/crypto.h"

namespace navri::trust {

namespace {

namespace fs = std::filesystem;

// Stamped into the registry on every write; ReadRegistry does not look at it.
constexpr int kVersion = 1;
// A settings file is small; anything larger is not one.
constexpr size_t kMaxFileBytes = 16 << 20;
// The digest covers these names in this order, so renaming or reordering them changes every digest
// and turns every stored answer into kUnknown.
constexpr const char* kFileNames[] = {"config.json", "mcp.json"};

// Two lowercase hex digits per byte, so bytes 0x0a 0xff give "0aff" and a 32-byte SHA-256 gives 64
// characters.
std::string HexOf(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// UTC time in the 20-character form shown in the header, which fits the 32-byte buffer.
std::string NowText() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The registry's folders are compared as absolute, normal paths.
std::string Normal(const std::string& dir) {
  // When absolute() fails the path is normalised as given; lexically_normal removes "." and ".."
  // textually without following links, and a trailing slash is dropped except for "/" itself, so
  // "/a/b/" and "/a/./b" both give "/a/b".
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  std::string out = (ec ? fs::path(dir) : p).lexically_normal().string();
  if (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

Result<Json> ReadRegistry(const std::string& home) {
  const std::string path = RegistryPath(home);
  struct stat st {};
  // Only a missing file counts as an empty registry; any other stat failure is left for ReadFile
  // to report.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Json::object();
  auto data = file::ReadFile(path, kMaxFileBytes);
  if (!data) return Fail(data.error());
  auto doc = ParseJSON(*data);
  if (!doc) return Fail(doc.error().Wrap("read " + path));
  // Only the top level and "folders" are checked; each entry's fields are read by RecordFrom.
  if (!doc->is_object() || (doc->contains("folders") && !(*doc)["folders"].is_object())) {
    return Fail(Errorf("read {}: not a list of trusted folders", path));
  }
  return doc;
}

Result<void> WriteRegistry(const std::string& home, Json doc) {
  doc["version"] = kVersion;
  const std::string path = RegistryPath(home);
  // The registry's folder is created private to the user before the file is written.
  if (auto r = file::MakeDirs(fs::path(path).parent_path().string(), 0700); !r) return Fail(r.error());
  if (auto r = file::WriteFileAtomic(path, DumpJSON(doc, JsonStyle{.indent = 2}) + "\n", {.mode = 0600}); !r) {
    return Fail(r.error());
  }
  // An existing file keeps its mode through the rewrite: make it private.
  if (::chmod(path.c_str(), 0600) != 0) return Fail(file::ErrnoError("chmod", path, errno));
  return {};
}

Record RecordFrom(const std::string& root, const Json& j) {
  return Record{.root = root,
                .trusted = GetBool(j, "trusted"),
                .digest = GetString(j, "digest"),
                .at = GetString(j, "at")};
}

}  // namespace

std::string RegistryPath(const std::string& home) { return (fs::path(home) / ".navri" / "trusted.json").string(); }

Result<ProjectFiles> Inspect(const std::string& root) {
  // The normalised root is both the folder whose files are read and the key under which an answer
  // is stored.
  ProjectFiles files{.root = Normal(root), .paths = {}, .digest = ""};
  std::string material;
  for (const char* name : kFileNames) {
    std::string path = (fs::path(files.root) / ".navri" / name).string();
    std::error_code ec;
    // Each file adds its name, then "\0absent\0", or "\0present\0" with its bytes and a closing
    // NUL; the name and marker tell a missing file from an empty one and tell which file the bytes
    // came from. The lengths are given explicitly because the literals contain NULs.
    material += name;
    if (!fs::exists(path, ec)) {
      material += std::string_view("\0absent\0", 8);
      continue;
    }
    auto data = file::ReadFile(path, kMaxFileBytes + 1);
    if (!data) return Fail(data.error());
    if (data->size() > kMaxFileBytes) return Fail(Errorf("read {}: file too large", path));
    // Only files that exist are listed, so an empty list makes Check return kNoFiles.
    files.paths.push_back(path);
    material += std::string_view("\0present\0", 9);
    material += *data;
    material += '\0';
  }
  auto sum = mcp::crypto::Sha256(material);
  if (!sum) return Fail(sum.error().Wrap("digest of the project's settings"));
  files.digest = HexOf(*sum);
  return files;
}

Result<std::vector<Record>> List(const std::string& home) {
  auto doc = ReadRegistry(home);
  if (!doc) return Fail(doc.error());
  std::vector<Record> out;
  if (auto it = doc->find("folders"); it != doc->end()) {
    for (const auto& [root, j] : it->items()) out.push_back(RecordFrom(root, j));
  }
  return out;
}

// An entry matches only when both root and digest are equal; an entry for the folder with an older
// digest is skipped, so edited files give kUnknown and the user is asked again.
Result<Verdict> Check(const std::string& home, const ProjectFiles& files) {
  if (files.paths.empty()) return Verdict::kNoFiles;
  auto records = List(home);
  if (!records) return Fail(records.error());
  for (const Record& r : *records) {
    if (r.root != files.root || r.digest != files.digest) continue;
    return r.trusted ? Verdict::kTrusted : Verdict::kDeclined;
  }
  return Verdict::kUnknown;
}

Result<void> Remember(const std::string& home, const ProjectFiles& files, bool trusted) {
  auto doc = ReadRegistry(home);
  if (!doc) return Fail(doc.error());
  (*doc)["folders"][files.root] = Json{{"trusted", trusted}, {"digest", files.digest}, {"at", NowText()}};
  return WriteRegistry(home, std::move(*doc));
}

Result<bool> Revoke(const std::string& home, const std::string& root) {
  auto doc = ReadRegistry(home);
  if (!doc) return Fail(doc.error());
  auto it = doc->find("folders");
  // The root is normalised like Inspect's, so a caller may pass the path as typed; with no
  // matching entry nothing is written and false is returned.
  if (it == doc->end() || it->erase(Normal(root)) == 0) return false;
  if (auto r = WriteRegistry(home, std::move(*doc)); !r) return Fail(r.error());
  return true;
}

std::string Describe(const ProjectFiles& files) {
  std::string out;
  for (const std::string& path : files.paths) out += "  " + path + "\n";
  // A config that cannot be loaded becomes a line in the description rather than a failure.
  auto cfg = mcp::LoadConfig("", files.root);
  if (!cfg) return out + "  (mcp.json cannot be read: " + cfg.error().Message() + ")\n";
  if (cfg->MCPServers.empty()) return out;
  out += "  MCP servers it starts:\n";
  for (const auto& [name, sc] : cfg->MCPServers) {
    std::string what = sc.URL;
    // A server is shown by its URL when it has one, otherwise by its quoted command and arguments.
    if (what.empty()) {
      what = text::Quote(sc.Command);
      for (const std::string& a : sc.Args) what += " " + text::Quote(a);
    }
    out += fmt::format("    {}: {}\n", name, what);
  }
  return out;
}

}  // namespace navri::trust
