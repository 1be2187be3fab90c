#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tool/fetch/hosts.h"
#include "tool/names.h"
#include "tool/tool.h"

namespace navri::tool::fetch {

inline constexpr int kDefaultTimeoutSeconds = 30;
inline constexpr size_t kMaxBody = 1048576;
inline constexpr size_t kMaxContent = 262144;

struct Options {
  // True for addresses that must not be fetched from; checked for IP literals
  // in URLs and for every address actually connected to, redirects included.
  // Production refuses loopback, private, link-local, unique-local and
  // unspecified addresses.
  std::function<bool(const sockaddr*)> is_private;
  ServiceHosts hosts;
};

// "fetch": one web document as text, HTML converted to Markdown.
class FetchTool : public Tool {
 public:
  explicit FetchTool(Options opts = {});

  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  std::string Preview(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return std::string(kFetch); }
  std::string Parameters() const override;

 private:
  Options opts_;
};

std::shared_ptr<FetchTool> New(Options opts = {});

// GitHub file links to their raw content, Gist pages to their raw form; other URLs unchanged.
std::string RewriteURL(std::string_view url, const ServiceHosts& hosts);
// "localhost", or an IP literal (brackets allowed) that is_private refuses.
bool IsPrivateHost(std::string_view host, const std::function<bool(const sockaddr*)>& is_private);
bool IsTextContent(std::string_view content_type);
bool IsHTML(std::string_view content_type);
// "Not Found" for 404; "" for codes without a standard phrase.
std::string_view StatusText(int code);

// The pieces of an http or https URL; an error for anything else.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets or port
  std::string path;    // as written, "/" at least
};
navri::Result<URLParts> ParseURL(std::string_view url);

}  // namespace navri::tool::fetch
