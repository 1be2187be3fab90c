// Build step: packs a tiktoken rank file ("base64-token rank" per line) and the
// character classes of the splitting rule (tools/tokenizer/make_unicode_classes.js)
// into the table blob described in tokenizer/rank_table.h.
//
//   navri_pack_rank_table data/o200k_base.tiktoken data/unicode_classes.txt out.bin

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "tokenizer/rank_table.h"
#include "tokenizer/unicode_class.h"

namespace t = navri::tokenizer::table;

namespace {

// Exits with status 1; since the output is renamed into place only at the very end, a failure
// leaves any earlier output as it was.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "pack_table: %s\n", msg.c_str());
  std::exit(1);
}

// Decodes the standard base64 alphabet; the input must be non-empty with a length that is a
// multiple of four, and returns false on any other character.
bool DecodeBase64(const std::string& in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.empty() || in.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding is allowed only in the last two positions of the final quad, and once a '=' is
      // seen every later character must also be one, so "A=B=" fails.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = val(c)) < 0) {
        return false;
      }
    }
    // Four 6-bit values make 24 bits, emitted high byte first; one pad drops the last byte and two
    // pads drop the last two, so eight characters ending in "==" decode to four bytes.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

// Pads the blob with zeros to a 64-byte boundary and returns that size, which is where the next
// section starts.
uint32_t Align(std::vector<uint8_t>& blob) {
  while (blob.size() % 64 != 0) blob.push_back(0);
  return static_cast<uint32_t>(blob.size());
}

// Copies the vector's in-memory bytes, in host byte order, at the next 64-byte boundary and
// returns that offset for the header.
template <class T>
uint32_t Append(std::vector<uint8_t>& blob, const std::vector<T>& v) {
  uint32_t off = Align(blob);
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  blob.insert(blob.end(), p, p + v.size() * sizeof(T));
  return off;
}

// The class bits of every code point, from "first last class" lines (hexadecimal);
// code points on no line are punctuation, symbols, controls or unassigned.
std::vector<uint8_t> ReadClasses(const char* path) {
  using namespace navri::tokenizer::cls;
  // A "letter" sets both case bits, and a "mark" sets the case, prefix and punctuation bits
  // together.
  const std::map<std::string, uint8_t> bits = {
      {"upper", kUpper},   {"lower", kLower},   {"letter", kUpper | kLower},
      {"mark", kUpper | kLower | kPrefix | kPunct}, {"number", kNumber}, {"space", kSpace | kPrefix},
  };
  // Every code point from 0 to 0x10FFFF starts as prefix and punctuation, the class of anything no
  // line names.
  std::vector<uint8_t> cls(0x110000, kPrefix | kPunct);
  std::ifstream in(path);
  if (!in) Die(std::string("cannot open ") + path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string first, last, name;
    if (!(fields >> first >> last >> name) || !bits.contains(name)) Die("malformed class line: " + line);
    unsigned long lo = std::stoul(first, nullptr, 16), hi = std::stoul(last, nullptr, 16);
    // Ranges must be ordered and end below 0x110000, the size of the code point table.
    if (lo > hi || hi >= cls.size()) Die("bad class range: " + line);
    for (unsigned long cp = lo; cp <= hi; ++cp) cls[cp] = bits.at(name);
  }
  // The rule names these characters itself; surrogates never reach the table.
  cls['\r'] = cls['\n'] = kSpace | kNewline | kTrailer;
  // The slash keeps the class it read and also gains the trailer bit.
  cls['/'] |= kTrailer;
  // Surrogate code points are cleared to no class at all, overriding any line that named them.
  for (uint32_t cp = 0xD800; cp <= 0xDFFF; ++cp) cls[cp] = 0;
  return cls;
}

// Returns the smallest power of two whose load-scaled size reaches the entry count, e.g. 200000
// entries at 0.8 need 262144 slots, because 131072 only reach 104857; a power of two lets a mask
// stand in for a modulo.
uint32_t SlotsFor(size_t entries, double max_load) {
  uint32_t n = 1;
  while (n * max_load < entries) n <<= 1;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Die("usage: pack_table <ranks.tiktoken> <classes.txt> <out.bin>");
  std::ifstream in(argv[1]);
  if (!in) Die(std::string("cannot open ") + argv[1]);

  std::vector<std::string> tokens;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string b64;
    long rank = -1;
    if (!(fields >> b64 >> rank)) Die("malformed line: " + line);
    // Ranks must equal the line's position, so a token's id, its rank and its index in tokens are
    // the same number.
    if (rank != static_cast<long>(tokens.size())) Die("ranks must run 0, 1, 2, ... in order: " + line);
    std::string bytes;
    // Tokens must be 1 to 255 bytes so their length fits in the low 8 bits of token_info.
    if (!DecodeBase64(b64, bytes) || bytes.size() > 255 || bytes.empty()) Die("bad token: " + line);
    tokens.push_back(std::move(bytes));
  }
  const size_t n = tokens.size();
  if (n == 0 || n > t::kTokenMask) Die("token count out of range");

  std::unordered_map<std::string, uint32_t> ids;
  ids.reserve(n * 2);
  uint32_t max_len = 0;
  for (uint32_t id = 0; id < n; ++id) {
    // Duplicate byte strings are rejected so each string maps back to one id; the longest length
    // goes into the header.
    if (!ids.emplace(tokens[id], id).second) Die("duplicate token at rank " + std::to_string(id));
    max_len = std::max<uint32_t>(max_len, tokens[id].size());
  }

  // Each of the 256 single bytes must itself be a token, which gives every input byte a starting
  // id.
  std::vector<uint32_t> byte_token(256, t::kNoToken);
  for (int b = 0; b < 256; ++b) {
    auto it = ids.find(std::string(1, static_cast<char>(b)));
    if (it == ids.end()) Die("byte " + std::to_string(b) + " has no token");
    byte_token[b] = it->second;
  }

  std::vector<uint32_t> token_info(n);
  std::vector<uint8_t> token_bytes;
  for (uint32_t id = 0; id < n; ++id) {
    // Packs the token's offset into token_bytes above its 8-bit length, e.g. 3 bytes at offset
    // 1000 give 256003; the check below keeps offsets within 24 bits.
    token_info[id] = (static_cast<uint32_t>(token_bytes.size()) << 8) | static_cast<uint32_t>(tokens[id].size());
    token_bytes.insert(token_bytes.end(), tokens[id].begin(), tokens[id].end());
  }
  if (token_bytes.size() >= (1u << 24)) Die("token bytes too large");

  // The two-byte tokens, for the first round of merges without hashing.
  std::vector<uint32_t> byte_pair(256 * 256, t::kNoToken);
  // Entries are indexed by first byte times 256 plus second byte, with kNoToken where no two-byte
  // token exists.
  for (uint32_t id = 0; id < n; ++id) {
    const std::string& tok = tokens[id];
    if (tok.size() == 2) byte_pair[static_cast<uint8_t>(tok[0]) * 256 + static_cast<uint8_t>(tok[1])] = id;
  }

  // Open addressing with linear probing: each token goes to the first slot whose meta is 0 at or
  // after its hash, so the table is filled in rank order.
  const uint32_t bytes_slots = SlotsFor(n, 0.8);
  std::vector<t::Slot> bytes_table(bytes_slots, t::Slot{});
  for (uint32_t id = 0; id < n; ++id) {
    const auto* p = reinterpret_cast<const uint8_t*>(tokens[id].data());
    const size_t len = tokens[id].size();
    uint32_t i = static_cast<uint32_t>(t::HashBytes(p, len)) & (bytes_slots - 1);
    while (bytes_table[i].meta != 0) i = (i + 1) & (bytes_slots - 1);
    t::Key k = t::LoadKey(p, len);
    // The slot stores the token's bytes as a loaded key, plus its length above the id bits in
    // meta.
    bytes_table[i] = {k.lo, k.hi, static_cast<uint32_t>(len << t::kTokenBits) | id};
  }

  // The filter is 2^21 bits held in 2^15 64-bit words; each token sets the bits FilterMask gives
  // in the word FilterWord picks from its hash.
  const uint32_t filter_log2 = 21;
  std::vector<uint64_t> filter(size_t{1} << (filter_log2 - 6), 0);
  for (uint32_t id = 0; id < n; ++id) {
    const uint64_t h = t::HashBytes(reinterpret_cast<const uint8_t*>(tokens[id].data()), tokens[id].size());
    filter[t::FilterWord(h, filter_log2)] |= t::FilterMask(h);
  }

  // Character classes, one 256-code-point block at a time, equal blocks stored once.
  const std::vector<uint8_t> classes = ReadClasses(argv[2]);
  // stage1 gives each 256-code-point block the index of its copy in stage2, so a class is found at
  // stage2[stage1[cp >> 8] * 256 + (cp & 255)].
  std::vector<uint16_t> stage1(navri::tokenizer::ClassTable::kBlocks);
  std::vector<uint8_t> stage2;
  std::map<std::string, uint16_t> seen_blocks;
  for (uint32_t b = 0; b < navri::tokenizer::ClassTable::kBlocks; ++b) {
    std::string block(256, '\0');
    for (uint32_t k = 0; k < 256; ++k) block[k] = static_cast<char>(classes[(b << 8) | k]);
    // A new block takes the next index, equal to the map size before insertion, which matches its
    // position in stage2.
    auto [it, fresh] = seen_blocks.emplace(block, static_cast<uint16_t>(seen_blocks.size()));
    if (fresh) stage2.insert(stage2.end(), block.begin(), block.end());
    stage1[b] = it->second;
  }

  // The zeroed header space at the front is overwritten once every section offset is known.
  std::vector<uint8_t> blob(sizeof(t::Header), 0);
  t::Header h{};
  h.magic = t::kMagic;
  h.version = t::kVersion;
  h.num_tokens = static_cast<uint32_t>(n);
  h.max_token_len = max_len;
  h.token_info_off = Append(blob, token_info);
  h.token_bytes_off = Append(blob, token_bytes);
  h.token_bytes_size = static_cast<uint32_t>(token_bytes.size());
  h.byte_token_off = Append(blob, byte_token);
  h.byte_pair_off = Append(blob, byte_pair);
  h.bytes_slots_off = Append(blob, bytes_table);
  h.bytes_slots_mask = bytes_slots - 1;
  h.filter_off = Append(blob, filter);
  h.filter_bits_log2 = filter_log2;
  h.class_stage1_off = Append(blob, stage1);
  h.class_stage2_off = Append(blob, stage2);
  h.class_stage2_size = static_cast<uint32_t>(stage2.size());
  // The total size is padded to 64 bytes like every section.
  h.total_size = Align(blob);
  std::memcpy(blob.data(), &h, sizeof h);

  // The blob is written to a temporary file and renamed over the output, so a failed write never
  // replaces the previous table.
  std::string tmp = std::string(argv[3]) + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  out.close();
  if (!out) Die("cannot write " + tmp);
  if (std::rename(tmp.c_str(), argv[3]) != 0) Die(std::string("cannot rename to ") + argv[3]);
  std::printf("pack_table: %zu tokens, %zu bytes\n", n, blob.size());
  return 0;
}
