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

int64_t Tokenizer::CountTokens(std::string_view text) const { return enc_.Count(text); }

int64_t Tokenizer::CountMessagesTokens(std::span<const provider::Message> messages) const {
  int64_t total = 0;
  for (const auto& m : messages) {
    total += CountTokens(m.Content) + 4;
    for (const auto& call : m.ToolCalls) total += CountTokens(call.Name) + CountTokens(call.Arguments) + 4;
  }
  return total;
}

int64_t Tokenizer::CountToolDefsTokens(std::span<const provider::ToolDefinition> definitions) const {
  int64_t total = 0;
  for (const auto& d : definitions) {
    total += CountTokens(d.Name) + CountTokens(d.Description) + CountTokens(d.Parameters) + 8;
  }
  return total;
}

std::string Tokenizer::TruncateText(std::string_view text, int64_t maxTokens) const {
  if (maxTokens <= 0) return std::string(text);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  PieceScanner scan(text, enc_.Classes());
  int64_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = scan.Next(pos);
    int64_t n = static_cast<int64_t>(enc_.CountPiece(s + pos, end - pos));
    if (count + n > maxTokens) {
      // Keep the text before this piece and as many of its tokens as still fit.
      std::vector<uint32_t> ids;
      enc_.EncodePiece(s + pos, end - pos, ids);
      std::string out(text.substr(0, pos));
      for (int64_t k = 0; k < maxTokens - count; ++k) out += enc_.TokenBytes(ids[static_cast<size_t>(k)]);
      out += kTruncationMarker;
      return out;
    }
    count += n;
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
