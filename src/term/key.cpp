#include "term/key.h"

#include <array>
#include <charconv>

#include "base/text.h"

namespace navri::term {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

const char* BaseName(KeyType t) {
  switch (t) {
    case KeyType::Runes: return "";
    case KeyType::Space: return "space";
    case KeyType::Enter: return "enter";
    case KeyType::Tab: return "tab";
    case KeyType::ShiftTab: return "shift+tab";
    case KeyType::Backspace: return "backspace";
    case KeyType::Delete: return "delete";
    case KeyType::Insert: return "insert";
    case KeyType::Esc: return "esc";
    case KeyType::Up: return "up";
    case KeyType::Down: return "down";
    case KeyType::Left: return "left";
    case KeyType::Right: return "right";
    case KeyType::Home: return "home";
    case KeyType::End: return "end";
    case KeyType::PgUp: return "pgup";
    case KeyType::PgDown: return "pgdown";
    case KeyType::CtrlAt: return "ctrl+@";
    case KeyType::CtrlBackslash: return "ctrl+\\";
    case KeyType::CtrlCloseBracket: return "ctrl+]";
    case KeyType::CtrlCaret: return "ctrl+^";
    case KeyType::CtrlUnderscore: return "ctrl+_";
    default: return nullptr;
  }
}

// Control bytes other than ESC.
Key ControlKey(unsigned char c) {
  Key k;
  switch (c) {
    case 0x00: k.Type = KeyType::CtrlAt; break;
    case '\t': k.Type = KeyType::Tab; break;
    case '\r': k.Type = KeyType::Enter; break;
    case 0x1c: k.Type = KeyType::CtrlBackslash; break;
    case 0x1d: k.Type = KeyType::CtrlCloseBracket; break;
    case 0x1e: k.Type = KeyType::CtrlCaret; break;
    case 0x1f: k.Type = KeyType::CtrlUnderscore; break;
    case 0x7f: k.Type = KeyType::Backspace; break;
    default: k.Type = static_cast<KeyType>(static_cast<int>(KeyType::CtrlA) + (c - 1)); break;
  }
  return k;
}

Key Named(KeyType t, int modifier = 1) {
  Key k;
  k.Type = t;
  int m = modifier > 1 ? modifier - 1 : 0;
  k.Shift = (m & 1) != 0;
  k.Alt = (m & 2) != 0;
  k.Ctrl = (m & 4) != 0;
  return k;
}

// Parameters of a CSI sequence such as "1;5": missing ones are 0.
std::vector<int> Params(std::string_view p) {
  std::vector<int> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t semi = p.find(';', start);
    std::string_view part = p.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    int v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(v);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

KeyType TildeKey(int code, bool& ok) {
  ok = true;
  switch (code) {
    case 1: case 7: return KeyType::Home;
    case 2: return KeyType::Insert;
    case 3: return KeyType::Delete;
    case 4: case 8: return KeyType::End;
    case 5: return KeyType::PgUp;
    case 6: return KeyType::PgDown;
    case 11: return KeyType::F1;
    case 12: return KeyType::F2;
    case 13: return KeyType::F3;
    case 14: return KeyType::F4;
    case 15: return KeyType::F5;
    case 17: return KeyType::F6;
    case 18: return KeyType::F7;
    case 19: return KeyType::F8;
    case 20: return KeyType::F9;
    case 21: return KeyType::F10;
    case 23: return KeyType::F11;
    case 24: return KeyType::F12;
    default: ok = false; return KeyType::Runes;
  }
}

// A key given by its character code, as in CSI u and xterm's
// modifyOtherKeys reports.
Key CodeKey(int code, int modifier) {
  Key k = Named(KeyType::Runes, modifier);
  switch (code) {
    case 13: k.Type = KeyType::Enter; return k;
    case 9: k.Type = k.Shift ? KeyType::ShiftTab : KeyType::Tab; k.Shift = false; return k;
    case 27: k.Type = KeyType::Esc; return k;
    case 127: case 8: k.Type = KeyType::Backspace; return k;
    case 32: k.Type = KeyType::Space; k.Text = " "; return k;
    default: break;
  }
  if (k.Ctrl && code >= 'a' && code <= 'z') {
    bool alt = k.Alt;
    k = ControlKey(static_cast<unsigned char>(code - 'a' + 1));
    k.Alt = alt;
    return k;
  }
  if (code < 0x20 || code > 0x10FFFF) return ControlKey(static_cast<unsigned char>(code & 0x1f));
  k.Ctrl = false;
  k.Shift = false;
  text::AppendRune(k.Text, static_cast<char32_t>(code));
  return k;
}

// Length of the UTF-8 character starting with lead byte c, 0 when c cannot start one.
size_t Utf8Length(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string Key::String() const {
  std::string name;
  if (Type == KeyType::Runes) {
    if (Alt && !Paste) name = "alt+";
    return name + Text;
  }
  if (Alt) name += "alt+";
  if (Ctrl) name += "ctrl+";
  if (Shift) name += "shift+";
  if (const char* base = BaseName(Type)) {
    name += base;
  } else if (Type >= KeyType::F1 && Type <= KeyType::F12) {
    name.push_back('f');
    name += std::to_string(static_cast<int>(Type) - static_cast<int>(KeyType::F1) + 1);
  } else {
    name += "ctrl+";
    name.push_back(static_cast<char>('a' + static_cast<int>(Type) - static_cast<int>(KeyType::CtrlA)));
  }
  return name;
}

Key ParseKey(std::string_view name) {
  Key k;
  std::string_view rest = name;
  auto take = [&](std::string_view prefix) {
    if (rest.size() > prefix.size() && rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      return true;
    }
    return false;
  };
  bool alt = take("alt+");
  if (rest.size() == 6 && rest.starts_with("ctrl+") && rest[5] >= 'a' && rest[5] <= 'z') {
    k.Type = static_cast<KeyType>(static_cast<int>(KeyType::CtrlA) + (rest[5] - 'a'));
    k.Alt = alt;
    return k;
  }
  bool ctrl = false;
  bool shift = false;
  if (rest != "shift+tab") {
    ctrl = take("ctrl+");
    shift = take("shift+");
  }
  for (int t = static_cast<int>(KeyType::Space); t <= static_cast<int>(KeyType::CtrlUnderscore); ++t) {
    KeyType type = static_cast<KeyType>(t);
    const char* n = BaseName(type);
    std::string fname;
    if (n == nullptr && type >= KeyType::F1 && type <= KeyType::F12) {
      fname.push_back('f');
      fname += std::to_string(t - static_cast<int>(KeyType::F1) + 1);
      n = fname.c_str();
    }
    if (n != nullptr && rest == n) {
      k.Type = type;
      k.Alt = alt;
      k.Ctrl = ctrl;
      k.Shift = shift;
      if (type == KeyType::Space) k.Text.assign(1, ' ');
      return k;
    }
  }
  // Typed characters, the name as it was.
  k.Alt = alt;
  k.Text = std::string(alt ? name.substr(4) : name);
  return k;
}

KeyDecoder::Step KeyDecoder::DecodeCsi(std::string_view s, size_t pos) {
  // s[pos] is ESC, s[pos+1] is '['.
  size_t i = pos + 2;
  size_t n = s.size();
  size_t params_start = i;
  while (i < n && static_cast<unsigned char>(s[i]) >= 0x30 && static_cast<unsigned char>(s[i]) <= 0x3F) ++i;
  size_t params_end = i;
  while (i < n && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x2F) ++i;
  if (i >= n) return {Status::Incomplete, 0, {}, false};
  unsigned char final = static_cast<unsigned char>(s[i]);
  if (final < 0x40 || final > 0x7E) {
    // Not a sequence after all: ESC [ is Alt+[.
    Key k;
    k.Text = "[";
    k.Alt = true;
    return {Status::Ok, 2, k, true};
  }
  size_t len = i + 1 - pos;
  std::string_view raw = s.substr(params_start, params_end - params_start);
  std::string_view inter = s.substr(params_end, i - params_end);
  bool priv = !raw.empty() && (raw[0] == '?' || raw[0] == '<' || raw[0] == '>' || raw[0] == '=');
  std::vector<int> p = Params(priv ? raw.substr(1) : raw);
  auto param = [&](size_t idx, int def) { return idx < p.size() && p[idx] != 0 ? p[idx] : def; };

  if (priv && raw[0] == '?' && final == 'y' && inter == "$") {
    reports_.emplace_back(param(0, 0), p.size() > 1 ? p[1] : 0);
    return {Status::Ok, len, {}, false};
  }
  if (priv || !inter.empty()) return {Status::Ok, len, {}, false};

  return CsiKey(final, p, len);
}

// The key a plain CSI sequence stands for, by its final byte and parameters.
KeyDecoder::Step KeyDecoder::CsiKey(unsigned char final, const std::vector<int>& p, size_t len) {
  auto param = [&](size_t idx, int def) { return idx < p.size() && p[idx] != 0 ? p[idx] : def; };
  int mod = param(1, 1);
  switch (final) {
    case 'A': return {Status::Ok, len, Named(KeyType::Up, mod), true};
    case 'B': return {Status::Ok, len, Named(KeyType::Down, mod), true};
    case 'C': return {Status::Ok, len, Named(KeyType::Right, mod), true};
    case 'D': return {Status::Ok, len, Named(KeyType::Left, mod), true};
    case 'H': return {Status::Ok, len, Named(KeyType::Home, mod), true};
    case 'F': return {Status::Ok, len, Named(KeyType::End, mod), true};
    case 'P': return {Status::Ok, len, Named(KeyType::F1, mod), true};
    case 'Q': return {Status::Ok, len, Named(KeyType::F2, mod), true};
    case 'S': return {Status::Ok, len, Named(KeyType::F4, mod), true};
    case 'Z': return {Status::Ok, len, Named(KeyType::ShiftTab), true};
    case 'u': return {Status::Ok, len, CodeKey(param(0, 0), mod), true};
    case '~': {
      int code = param(0, 0);
      if (code == 200) {
        paste_ = true;
        paste_text_.clear();
        return {Status::Ok, len, {}, false};
      }
      if (code == 27) return {Status::Ok, len, CodeKey(param(2, 0), param(1, 1)), true};
      bool ok = false;
      KeyType t = TildeKey(code, ok);
      if (!ok) return {Status::Ok, len, {}, false};
      return {Status::Ok, len, Named(t, mod), true};
    }
    default:
      // Focus reports, cursor position reports and anything unknown.
      return {Status::Ok, len, {}, false};
  }
}

KeyDecoder::Step KeyDecoder::DecodeSs3(std::string_view s, size_t pos) {
  if (pos + 2 >= s.size()) return {Status::Incomplete, 0, {}, false};
  KeyType t;
  switch (s[pos + 2]) {
    case 'A': t = KeyType::Up; break;
    case 'B': t = KeyType::Down; break;
    case 'C': t = KeyType::Right; break;
    case 'D': t = KeyType::Left; break;
    case 'H': t = KeyType::Home; break;
    case 'F': t = KeyType::End; break;
    case 'M': t = KeyType::Enter; break;
    case 'P': t = KeyType::F1; break;
    case 'Q': t = KeyType::F2; break;
    case 'R': t = KeyType::F3; break;
    case 'S': t = KeyType::F4; break;
    default: {
      Key k;
      k.Text = "O";
      k.Alt = true;
      return {Status::Ok, 2, k, true};
    }
  }
  return {Status::Ok, 3, Named(t), true};
}

KeyDecoder::Step KeyDecoder::DecodeEscape(std::string_view s, size_t pos, bool allow_alt) {
  if (pos + 1 >= s.size()) return {Status::Incomplete, 0, {}, false};
  unsigned char d = static_cast<unsigned char>(s[pos + 1]);
  if (d == '[') return DecodeCsi(s, pos);
  if (d == 'O') return DecodeSs3(s, pos);
  if (!allow_alt) {
    Key k;
    k.Type = KeyType::Esc;
    return {Status::Ok, 1, k, true};
  }
  // ESC before a key is that key with Alt.
  Step next = DecodeOne(s, pos + 1, false);
  if (next.status != Status::Ok) return next.status == Status::Skip ? Step{Status::Skip, 1 + next.len, {}, false} : next;
  next.key.Alt = true;
  next.len += 1;
  return next;
}

// A character of two or more bytes; a broken one is skipped a byte at a time.
KeyDecoder::Step KeyDecoder::DecodeUtf8(std::string_view s, size_t pos) {
  size_t n = s.size();
  size_t want = Utf8Length(static_cast<unsigned char>(s[pos]));
  if (want == 0) return {Status::Skip, 1, {}, false};
  if (pos + want > n) {
    for (size_t i = pos + 1; i < n; ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return {Status::Skip, 1, {}, false};
    }
    return {Status::Incomplete, 0, {}, false};
  }
  text::Rune r = text::DecodeRune(s, pos);
  if (r.value == text::kRuneError && r.size == 1) return {Status::Skip, 1, {}, false};
  Key k;
  k.Text = std::string(s.substr(pos, r.size));
  return {Status::Ok, static_cast<size_t>(r.size), k, true};
}

KeyDecoder::Step KeyDecoder::DecodeOne(std::string_view s, size_t pos, bool allow_alt) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c == 0x1b) return DecodeEscape(s, pos, allow_alt);
  if (c < 0x20 || c == 0x7f) return {Status::Ok, 1, ControlKey(c), true};
  if (c == ' ') {
    Key k;
    k.Type = KeyType::Space;
    k.Text = " ";
    return {Status::Ok, 1, k, true};
  }
  if (c < 0x80) {
    Key k;
    k.Text = std::string(1, static_cast<char>(c));
    return {Status::Ok, 1, k, true};
  }
  return DecodeUtf8(s, pos);
}

void KeyDecoder::Emit(std::vector<Key>& out, Key k) {
  // Characters that arrive together (fast typing, a paste without brackets)
  // form one key, as a terminal delivers them in one piece.
  bool printable = k.Type == KeyType::Runes || k.Type == KeyType::Space;
  if (printable && !k.Alt && !out.empty()) {
    Key& last = out.back();
    bool last_printable = (last.Type == KeyType::Runes || last.Type == KeyType::Space) && !last.Alt && !last.Paste;
    if (last_printable) {
      last.Type = KeyType::Runes;
      last.Text += k.Text;
      return;
    }
  }
  out.push_back(std::move(k));
}

void KeyDecoder::EndPaste(std::vector<Key>& out) {
  std::string clean;
  clean.reserve(paste_text_.size());
  std::string text = text::SanitizeUTF8(paste_text_);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      clean.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x20) {
      if (c != 0x7f) clean.push_back(c);
    }
  }
  paste_ = false;
  paste_text_.clear();
  if (clean.empty()) return;
  Key k;
  k.Text = std::move(clean);
  k.Paste = true;
  out.push_back(std::move(k));
}

std::vector<Key> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Key> out;
  std::string_view s = buf_;
  size_t i = 0;
  while (i < s.size()) {
    if (paste_) {
      size_t end = s.find(kPasteEnd, i);
      if (end != std::string_view::npos) {
        paste_text_.append(s.substr(i, end - i));
        i = end + kPasteEnd.size();
        EndPaste(out);
        continue;
      }
      // Keep a possible start of the end marker for the next piece.
      size_t keep = 0;
      for (size_t k = std::min(kPasteEnd.size() - 1, s.size() - i); k > 0; --k) {
        if (s.substr(s.size() - k) == kPasteEnd.substr(0, k)) {
          keep = k;
          break;
        }
      }
      paste_text_.append(s.substr(i, s.size() - i - keep));
      i = s.size() - keep;
      break;
    }
    Step st = DecodeOne(s, i, true);
    if (st.status == Status::Incomplete) break;
    if (st.status == Status::Ok && st.emits) Emit(out, std::move(st.key));
    i += st.len;
  }
  buf_.erase(0, i);
  return out;
}

std::vector<Key> KeyDecoder::Flush() {
  std::vector<Key> out;
  if (paste_ || buf_.empty()) return out;
  std::string rest = std::move(buf_);
  buf_.clear();
  size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == '\x1b') {
      Key k;
      k.Type = KeyType::Esc;
      out.push_back(k);
      ++i;
      continue;
    }
    Step st = DecodeOne(rest, i, false);
    if (st.status == Status::Incomplete) break;  // a cut UTF-8 character is dropped
    if (st.status == Status::Ok && st.emits) Emit(out, std::move(st.key));
    i += st.len;
  }
  return out;
}

}  // namespace navri::term
