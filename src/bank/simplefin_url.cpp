// URL reading for the access URL: the WHATWG rules for the schemes with an
// authority, so that the credentials, host and path come out as a browser
// would read the same text.
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "bank/simplefin.hpp"

namespace simplefin::url {

namespace {

// Upper-case digits, so an encoded byte comes out as "%C3", never "%c3".
constexpr std::string_view kHex = "0123456789ABCDEF";

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexdig(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check hexdig first. OR-ing 0x20 folds 'A'..'F' into 'a'..'f', so 'B' and 'b' both give
// 11.
int hexval(char c) { return digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// ASCII letters only; bytes of 0x80 and above pass unchanged, so UTF-8 text keeps its bytes.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Also the test for an accepted scheme: parse refuses any scheme without a default port here.
// read_host_port drops a port equal to the one returned.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The percent-encode sets: each adds to the C0 control set (below 0x20,
// above 0x7E).
enum class Set { kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Every byte outside 0x20..0x7E is in every set, including DEL and each byte of a UTF-8 character;
// the listed characters add to that. For example '{' is encoded in a path but not in a query.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  switch (set) {
    case Set::kFragment:
      return any(" \"<>`");
    case Set::kQuery:
      return any(" \"#<>");
    case Set::kSpecialQuery:
      return any(" \"#<>'");
    case Set::kPath:
      return any(" \"#<>?`{}");
    case Set::kUserinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// Appends one byte, as it stands or as "%XY". A character of several UTF-8 bytes becomes several
// triplets: "é" (C3 A9) gives "%C3%A9".
void encode_into(std::string& out, char ch, Set set) {
  auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out += ch;
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// ---- IPv4 ----

// One dotted part: "0x" hex, leading "0" octal, else decimal.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  // An empty part is no number, so "1..2" is refused as an address.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A "0x" or "0X" prefix makes the rest hex; "0x" alone reads as 0 below.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (radix == 16 && hexdig(c)) d = hexval(c);
    if (radix == 10 && digit(c)) d = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    if (d < 0) return std::nullopt;
    v = v * radix + d;
    // The cap keeps v from overflowing on a long digit string. It stays above every limit ipv4
    // applies (the largest is below 2^32), so such a part is still refused.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // far out of range either way
  }
  return v;
}

// Always returns at least one part: "" gives {""} and "a.b." gives {"a","b",""}. Callers rely on
// parts.back() existing.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether a host goes to the IPv4 reader. A single trailing empty label from a final dot
// is ignored. The host counts as numeric if the last label is all decimal digits, or is
// "0x"-prefixed hex. So "example.123" counts, and is later refused by ipv4 because "example" is no
// number. "foo.0x1g" does not count.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && digit(c);
  if (all_digits) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] | 0x20) == 'x';
}

std::optional<std::string> ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return std::nullopt;
  }
  // With n parts the last covers 5-n bytes: for n=4 it must be below 256, for n=1 below 2^32.
  if (nums.back() >= (1ull << (8 * (5 - nums.size())))) return std::nullopt;
  uint64_t addr = nums.back();
  // Part i lands in byte 3-i counting from the low end, so the first part is the highest byte.
  for (size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((addr >> (8 * i)) & 255);
    if (i > 0) out += '.';
  }
  return out;
}

// ---- IPv6 ----

std::optional<std::array<uint16_t, 8>> ipv6_pieces(std::string_view in) {
  // Reads the text between the brackets into eight 16-bit pieces. An omitted "::" run is filled
  // with zeros after the loop.
  std::array<uint16_t, 8> addr{};
  size_t piece = 0, p = 0;
  // Index of the piece where "::" stands; a second "::" is refused.
  std::optional<size_t> compress;
  // Reads '\0' past the end, so lookahead needs no bounds checks.
  auto at = [&](size_t k) { return k < in.size() ? in[k] : '\0'; };
  // A leading colon must be the start of "::"; ":1::2" is refused.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    // A colon at the start of a piece is the second colon of "::".
    if (in[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    // At most four hex digits per piece. A fifth digit stays at p, is neither ':' nor the end, and
    // fails below.
    unsigned value = 0, length = 0;
    while (length < 4 && hexdig(at(p))) {
      value = value * 16 + hexval(in[p]);
      ++p;
      ++length;
    }
    // A dot after digits starts an embedded IPv4 tail. The digits just read as hex are stepped
    // back over and reread as decimal.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The tail fills two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        int v = -1;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!digit(at(p))) return std::nullopt;
        while (digit(at(p))) {
          int n = in[p] - '0';
          if (v == -1) {
            v = n;
          } else if (v == 0) {
            return std::nullopt;
          } else {
            v = v * 10 + n;
          }
          if (v > 255) return std::nullopt;
          ++p;
        }
        addr[piece] = static_cast<uint16_t>(addr[piece] * 256 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    // A colon must be followed by more text, so a trailing "1:" is refused. "1::" passes because
    // its second colon starts the next round.
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    addr[piece++] = static_cast<uint16_t>(value);
  }
  // Pieces after the "::" are moved to the end, leaving zeros in the gap. For "1::2": piece=2,
  // compress=1, one swap of addr[7] with addr[1] gives 1,0,0,0,0,0,0,2.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return addr;
}

std::string ipv6_text(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  // j skips each zero run whole, so each run is measured once. The strict > keeps the first of
  // equal runs and needs length 2 or more. For 1,0,0,2,0,0,0,3 best is 4 with length 3.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  // Skips the rest of the chosen zero run; the first non-zero piece ends it.
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // At piece 0 nothing precedes, so "::" is written. Elsewhere the previous piece already
      // wrote ':'. The example above becomes "[1:0:0:2::3]", and 1 followed by seven zeros becomes
      // "[1::]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // Enough for four hex digits and the terminator.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- domains ----

bool forbidden_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ascii_only(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// UTS #46 ToASCII without hyphen and length checks, as URL hosts are read.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // ASCII text without any "xn--" label is only lower-cased. An "xn--" label in any case goes
  // through ICU so its Punycode is checked.
  bool fast = ascii_only(domain);
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-')
      fast = false;
  }
  if (fast) {
    std::string out = domain;
    for (char& c : out) c = lower(c);
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &err);
  if (U_FAILURE(err)) return std::nullopt;
  // A result that does not fit makes ICU set a failure code, so such a host is refused rather than
  // cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &err);
  // Closed before the checks so that no return path leaks the handle.
  uidna_close(idna);
  // Errors the URL rules do not apply, so for example an empty label as in "a..b" is kept.
  constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

// Bracketed text must be IPv6. Any other text goes through percent_decode, the IDNA mapping and
// the forbidden-character check. It is then read as IPv4 when it ends in a number.
std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    // Refuses a lone "[" and a missing closing "]".
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto pieces = ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    return ipv6_text(*pieces);
  }
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A host ending in a number must be a whole IPv4 address: "a.1" is refused, not kept as a name.
  if (ends_in_number(*ascii)) return ipv4(*ascii);
  return ascii;
}

// ---- the parts of the text ----

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Sizes 2, 4 and 6 are the lengths of "..", ".%2e" or "%2e.", and "%2e%2e". The copy is
// lower-cased so that "%2E." also matches.
bool double_dot(std::string_view s) {
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Userinfo: every "@" but the last belongs to it; the first ":" splits user
// from password.
void read_userinfo(std::string_view info, Url& u) {
  // Only the first colon splits; later ones are encoded into the password, so "a:b:c" gives user
  // "a" and password "b%3Ac".
  bool in_password = false;
  for (char c : info) {
    if (c == ':' && !in_password) {
      in_password = true;
      continue;
    }
    encode_into(in_password ? u.password : u.user, c, Set::kUserinfo);
  }
}

// Host and port of the authority's host part.
bool read_host_port(std::string_view hp, Url& u) {
  size_t colon = std::string_view::npos;
  bool bracket = false;
  // A colon inside brackets belongs to an IPv6 address; the first colon outside them starts the
  // port.
  for (size_t i = 0; i < hp.size(); ++i) {
    if (hp[i] == '[') bracket = true;
    if (hp[i] == ']') bracket = false;
    if (hp[i] == ':' && !bracket) {
      colon = i;
      break;
    }
  }
  std::string_view host = hp.substr(0, colon);
  if (host.empty()) return false;
  auto parsed = parse_host(host);
  if (!parsed) return false;
  u.host = *parsed;
  if (colon == std::string_view::npos) return true;
  std::string_view port = hp.substr(colon + 1);
  // "host:" with nothing after it means no port.
  if (port.empty()) return true;
  uint32_t v = 0;
  for (char c : port) {
    if (!digit(c)) return false;
    v = v * 10 + (c - '0');
    // Checked at each digit, so v cannot overflow. "65536" is refused, while "0443" reads as 443.
    if (v > 65535) return false;
  }
  if (v != default_port(u.scheme)) u.port = static_cast<uint16_t>(v);
  return true;
}

// Splits on '/' or '\' into encoded segments. ".." drops the previous segment and "." is dropped.
// When either is last, an empty segment keeps the trailing slash: "a/b/../c" gives {"a","c"} and
// "a/.." gives {""}.
void read_path(std::string_view s, Url& u) {
  std::string buffer;
  for (size_t i = 0;; ++i) {
    bool end = i == s.size();
    if (end || s[i] == '/' || s[i] == '\\') {
      bool slash = !end;
      // Compared after encoding, which leaves '.' and '%' unchanged, so "%2e" still counts as a
      // dot.
      if (double_dot(buffer)) {
        if (!u.path.empty()) u.path.pop_back();
        if (!slash) u.path.emplace_back();
      } else if (single_dot(buffer)) {
        if (!slash) u.path.emplace_back();
      } else {
        // Empty segments stay: "a//b" gives {"a","","b"}, and an empty path gives {""}, which
        // serializes as "/".
        u.path.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
    } else {
      encode_into(buffer, s[i], Set::kPath);
    }
  }
}

}  // namespace

std::optional<Url> parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string in;
  for (char c : util::utf8_lossy(text)) {
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }
  // A scheme must start with a letter.
  if (in.empty() || !alpha(in[0])) return std::nullopt;
  size_t p = 0;
  Url u;
  while (p < in.size() && (alpha(in[p]) || digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.'))
    u.scheme += lower(in[p++]);
  // The scheme must end at a colon and have a default port, so "mailto:x" is refused.
  if (p == in.size() || in[p] != ':' || !default_port(u.scheme)) return std::nullopt;
  ++p;
  while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;

  size_t auth_end = in.find_first_of("/\\?#", p);
  if (auth_end == std::string::npos) auth_end = in.size();
  std::string_view authority = std::string_view(in).substr(p, auth_end - p);
  // The last '@' splits, so "a@b@host" gives userinfo "a@b", with the first '@' encoded as "%40".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string info;
    // Earlier "@" signs are part of the credentials.
    for (char c : authority.substr(0, at)) info += c;
    read_userinfo(info, u);
    authority.remove_prefix(at + 1);
  }
  if (!read_host_port(authority, u)) return std::nullopt;

  std::string_view rest = std::string_view(in).substr(auth_end);
  // The fragment is cut off first, so a '?' inside it stays part of the fragment.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment.emplace();
    for (char c : rest.substr(hash + 1)) encode_into(*u.fragment, c, Set::kFragment);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query.emplace();
    // Every accepted scheme is special, so the special-query set applies and "'" becomes "%27".
    for (char c : rest.substr(q + 1)) encode_into(*u.query, c, Set::kSpecialQuery);
    rest = rest.substr(0, q);
  }
  // Only one leading slash is removed; read_path splits the rest.
  if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
  read_path(rest, u);
  return u;
}

// User and password are already encoded and are joined as they stand. ':' appears only with a
// non-empty password, '@' when either part is non-empty, and the port only when one was kept.
std::string serialize(const Url& u) {
  std::string out = u.scheme + "://";
  if (!u.user.empty() || !u.password.empty()) {
    out += u.user;
    if (!u.password.empty()) out += ":" + u.password;
    out += '@';
  }
  out += u.host;
  if (u.port) out += ":" + std::to_string(*u.port);
  for (const std::string& seg : u.path) out += "/" + seg;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

}  // namespace simplefin::url
