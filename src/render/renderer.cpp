#include "render/renderer.h"

#include <algorithm>

#include "term/controls.h"

namespace navri::render {

Renderer::Renderer(std::vector<Filter> filters, int width) : filters_(std::move(filters)) { BuildRenderer(width); }

void Renderer::BuildRenderer(int width) {
  width_ = width;
  auto engine = MarkdownRenderer::New(SubtleStyle(), width);
  engine_ = engine ? std::move(*engine) : nullptr;
}

void Renderer::SetWidth(int terminal_width) {
  int w = std::max(40, terminal_width - 6);
  if (w != width_) BuildRenderer(w);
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
  return term::StripControls(s);
}

Stream Renderer::NewStream(std::function<void(std::string_view)> writer) const { return Stream(this, std::move(writer)); }

void Stream::Emit(std::string_view block) {
  std::string out = renderer_->Apply(block);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  writer_(out);
}

void Stream::Write(std::string_view text) {
  if (std::string blocks = buf_.Append(text); !blocks.empty()) Emit(blocks);
}

void Stream::Flush() {
  if (std::string rest = buf_.TakeAll(); !rest.empty()) Emit(rest);
}

}  // namespace navri::render
