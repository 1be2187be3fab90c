#include "render/renderer.h"

#include <algorithm>

namespace navri::render {

Renderer::Renderer(std::vector<Filter> filters, int width) : filters_(std::move(filters)) { buildRenderer(width); }

void Renderer::buildRenderer(int width) {
  width_ = width;
  auto engine = MarkdownRenderer::New(subtleStyle(), width);
  engine_ = engine ? std::move(*engine) : nullptr;
}

void Renderer::SetWidth(int terminal_width) {
  int w = std::max(40, terminal_width - 6);
  if (w != width_) buildRenderer(w);
}

std::string Renderer::Apply(std::string_view text) const {
  std::string s(text);
  for (const Filter& f : filters_) {
    if (f) s = f(s);
  }
  if (engine_) {
    if (auto out = engine_->Render(s)) return std::move(*out);
  }
  // Unrendered, but still safe to print.
  return SanitizeControls(s);
}

Stream Renderer::NewStream(std::function<void(std::string_view)> writer) const { return Stream(this, std::move(writer)); }

size_t LastBlockBoundary(std::string_view text) {
  size_t boundary = 0;
  bool fence = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "```") == 0) {
      fence = !fence;
      i += 3;
      continue;
    }
    if (!fence && text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '\n') boundary = i + 2;
    ++i;
  }
  return boundary;
}

void Stream::Emit(std::string_view block) {
  std::string out = renderer_->Apply(block);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  writer_(out);
}

void Stream::Write(std::string_view text) {
  buf_.append(text);
  size_t cut = LastBlockBoundary(buf_);
  if (cut == 0) return;
  std::string block = buf_.substr(0, cut);
  buf_.erase(0, cut);
  Emit(block);
}

void Stream::Flush() {
  if (buf_.empty()) return;
  std::string block = std::move(buf_);
  buf_.clear();
  Emit(block);
}

}  // namespace navri::render
