#include "tokenizer/tokenizer.h"

#include "base/text.h"
#include "tokenizer/pretokenizer.h"

namespace navri::tokenizer {

Result<Tokenizer> New(std::string_view encoding) {
  auto fail = [&](const Error& cause) { return Fail(cause.Wrap("tokenizer init " + text::Quote(encoding))); };
  if (encoding != "o200k_base") return fail(Error("unknown encoding"));
  auto enc = Encoder::O200kBase();
  if (!enc) return fail(enc.error());
  return Tokenizer(*enc);
}

int64_t Tokenizer::CountTokens(std::string_view text, const Context& ctx) const { return enc_.Count(text, ctx); }

int64_t Tokenizer::CountMessagesTokens(std::span<const provider::Message> messages, const Context& ctx) const {
  int64_t total = 0;
  for (const auto& m : messages) {
    total += CountTokens(m.Content, ctx) + 4;
    for (const auto& call : m.ToolCalls) total += CountTokens(call.Name, ctx) + CountTokens(call.Arguments, ctx) + 4;
  }
  return total;
}

int64_t Tokenizer::CountToolDefsTokens(std::span<const provider::ToolDefinition> definitions,
                                       const Context& ctx) const {
  int64_t total = 0;
  for (const auto& d : definitions) {
    total += CountTokens(d.Name, ctx) + CountTokens(d.Description, ctx) + CountTokens(d.Parameters, ctx) + 8;
  }
  return total;
}

std::string Tokenizer::TruncateText(std::string_view text, int64_t max_tokens, const Context& ctx) const {
  if (max_tokens <= 0) return std::string(text);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto cut = [&](size_t keep, std::span<const uint32_t> tokens) {
    std::string out(text.substr(0, keep));
    for (uint32_t t : tokens) out += enc_.TokenBytes(t);
    out += kTruncationMarker;
    return out;
  };
  PieceScanner scan(text, enc_.Classes());
  int64_t count = 0;
  size_t next_check = Encoder::kCheckEvery;
  for (size_t pos = 0; pos < text.size();) {
    if (pos >= next_check) {
      if (ctx.Done()) return cut(pos, {});
      next_check = pos + Encoder::kCheckEvery;
    }
    const size_t end = scan.Next(pos);
    // Long pieces are encoded once, keeping only the ids that could fall before the
    // cut; short ones are counted, and encoded only at the cut.
    std::vector<uint32_t> ids;
    size_t n = 0;
    const bool encoded = end - pos > Encoder::kShortPiece;
    const bool ok = encoded
                        ? enc_.EncodePrefix(s + pos, end - pos, static_cast<size_t>(max_tokens - count), ids, n, ctx)
                        : enc_.CountPiece(s + pos, end - pos, n, ctx);
    if (!ok) return cut(pos, {});
    if (count + static_cast<int64_t>(n) > max_tokens) {
      // Keep the text before this piece and as many of its tokens as still fit.
      if (!encoded && !enc_.EncodePiece(s + pos, end - pos, ids, ctx)) return cut(pos, {});
      return cut(pos, std::span(ids).first(static_cast<size_t>(max_tokens - count)));
    }
    count += static_cast<int64_t>(n);
    pos = end;
  }
  return std::string(text);
}

std::vector<uint32_t> Tokenizer::Encode(std::string_view text) const {
  std::vector<uint32_t> ids;
  enc_.Encode(text, ids);
  return ids;
}

std::string Tokenizer::Decode(std::span<const uint32_t> tokens) const {
  std::string out;
  for (uint32_t t : tokens) out += enc_.TokenBytes(t);
  return out;
}

}  // namespace navri::tokenizer
