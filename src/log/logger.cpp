#include "log/logger.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "base/text.h"
#include "log/sync_writer.h"

namespace tally::log {

// ---------------------------------------------------------------------------
// Values

Value Value::Owned() const {
  if (owned_ || (type_ != Type::String && type_ != Type::Unsupported)) return *this;
  Value v = *this;
  v.own_.assign(view_);
  v.view_ = std::string_view();
  v.owned_ = true;
  return v;
}

namespace {

template <typename N>
void appendNumber(std::string& out, N n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// The shortest text that reads back as `d`, in plain notation unless the
// exponent is below -4 or 6 and above, the way %v prints floats.
void appendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  const char* expBegin = sci.data() + e + 1;
  if (*expBegin == '+') ++expBegin;
  int exp = 0;
  std::from_chars(expBegin, r.ptr, exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace

void Value::AppendText(std::string& out) const {
  switch (type_) {
    case Type::Null:
      out += "<nil>";
      break;
    case Type::String:
    case Type::Unsupported:
      out.append(str());
      break;
    case Type::Int:
      appendNumber(out, i_);
      break;
    case Type::Uint:
      appendNumber(out, u_);
      break;
    case Type::Float:
      appendFloat(out, d_);
      break;
    case Type::Bool:
      out += b() ? "true" : "false";
      break;
  }
}

// ---------------------------------------------------------------------------
// The logfmt encoder

namespace {

// The encoder's refusals, compared by identity.
const tally::Error& errNilKey() {
  static const tally::Error e = tally::MakeError("nil key");
  return e;
}
const tally::Error& errInvalidKey() {
  static const tally::Error e = tally::MakeError("invalid key");
  return e;
}
const tally::Error& errUnsupportedKeyType() {
  static const tally::Error e = tally::MakeError("unsupported key type");
  return e;
}
const tally::Error& errUnsupportedValueType() {
  static const tally::Error e = tally::MakeError("unsupported value type");
  return e;
}

bool isEncoderError(const tally::Error& err) {
  return err && (err.SameAs(errNilKey()) || err.SameAs(errInvalidKey()) ||
                 err.SameAs(errUnsupportedKeyType()) || err.SameAs(errUnsupportedValueType()));
}

bool isInvalidAt(std::string_view s, std::size_t i, std::size_t* size) {
  text::DecodedRune d = text::DecodeRune(s, i);
  *size = d.size;
  return d.rune == text::kRuneError && d.size == 1;
}

// A byte that a bare key or value cannot hold.
constexpr bool isSpecialAscii(unsigned char c) { return c <= ' ' || c == '=' || c == '"'; }

// Appends `key` without the characters a key cannot hold (blanks, controls,
// "=", the double quote, invalid UTF-8). Returns false when nothing was left.
bool appendKey(std::string& out, std::string_view key) {
  const std::size_t before = out.size();
  std::size_t start = 0;
  for (std::size_t i = 0; i < key.size();) {
    auto c = static_cast<unsigned char>(key[i]);
    std::size_t size = 1;
    bool drop = c < 0x80 ? isSpecialAscii(c) : isInvalidAt(key, i, &size);
    if (drop) {
      out.append(key.substr(start, i - start));
      start = i + 1;
    }
    i += size;
  }
  out.append(key.substr(start));
  return out.size() > before;
}

bool needsQuotes(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (isSpecialAscii(c)) return true;
      ++i;
      continue;
    }
    std::size_t size = 1;
    if (isInvalidAt(s, i, &size)) return true;
    i += size;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '\\' && c != '"') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(c);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    std::size_t size = 1;
    if (isInvalidAt(s, i, &size)) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    i += size;
  }
  out.append(s.substr(start));
  out += '"';
}

void appendTextValue(std::string& out, std::string_view s) {
  // A bare null would read back as an absent value.
  if (s == "null" || needsQuotes(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void appendValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      out += "null";
      break;
    case Value::Type::String:
      appendTextValue(out, v.str());
      break;
    case Value::Type::Unsupported:
      appendTextValue(out, errUnsupportedValueType().Message());
      break;
    default:
      v.AppendText(out);  // numbers and booleans never need quotes
  }
}

// Appends one pair, after a blank unless it is the first. A refused pair
// leaves `out` as it was.
tally::Error encodePair(std::string& out, bool& needSep, const Value& k, const Value& v) {
  switch (k.type()) {
    case Value::Type::Null:
      return errNilKey();
    case Value::Type::Unsupported:
      return errUnsupportedKeyType();
    default:
      break;
  }
  const std::size_t mark = out.size();
  if (needSep) out += ' ';
  bool kept;
  if (k.type() == Value::Type::String) {
    kept = appendKey(out, k.str());
  } else {
    std::string text;  // numbers and booleans: short enough to stay inline
    k.AppendText(text);
    kept = appendKey(out, text);
  }
  if (!kept) {
    out.resize(mark);
    return errInvalidKey();
  }
  out += '=';
  appendValue(out, v);
  needSep = true;
  return tally::Error();
}

// Appends the pairs in order; an odd count gives the last key "(MISSING)".
// A pair whose key has no text form is skipped.
tally::Error encodePairs(std::string& out, bool& needSep, PairList kv) {
  static const Value kMissing("(MISSING)");
  for (std::size_t i = 0; i < kv.size(); i += 2) {
    const Value& v = i + 1 < kv.size() ? kv[i + 1] : kMissing;
    tally::Error err = encodePair(out, needSep, kv[i], v);
    if (err && !err.SameAs(errUnsupportedKeyType())) return err;
  }
  return tally::Error();
}

// Copies `pairs` so that they outlive the call, padding an odd count.
void appendOwned(Pairs& to, PairList pairs) {
  for (const Value& v : pairs) to.push_back(v.Owned());
  if (pairs.size() % 2 != 0) to.emplace_back("(MISSING)");
}

// The logfmt line logger: the bound pairs are encoded once, when the logger
// is made, so an entry costs one buffer and one write.
class LogfmtLogger final : public Logger {
 public:
  LogfmtLogger(std::shared_ptr<io::Writer> w, Pairs bound)
      : w_(std::move(w)), bound_(std::move(bound)) {
    bool needSep = false;
    prefixErr_ = encodePairs(prefix_, needSep, bound_);
  }

  using Logger::Log;
  using Logger::With;
  using Logger::WithPrefix;

  tally::Error Log(PairList pairs) const override { return logLine({}, pairs); }

  std::shared_ptr<const Logger> With(PairList pairs) const override {
    Pairs bound;
    bound.reserve(bound_.size() + pairs.size() + 1);
    bound.insert(bound.end(), bound_.begin(), bound_.end());
    appendOwned(bound, pairs);
    return std::make_shared<const LogfmtLogger>(w_, std::move(bound));
  }

  std::shared_ptr<const Logger> WithPrefix(PairList pairs) const override {
    Pairs bound;
    bound.reserve(bound_.size() + pairs.size() + 1);
    appendOwned(bound, pairs);
    bound.insert(bound.end(), bound_.begin(), bound_.end());
    return std::make_shared<const LogfmtLogger>(w_, std::move(bound));
  }

  // One entry of `head` (an even list), the bound pairs and `pairs`: the same
  // line as WithPrefix(head)->Log(pairs) without building a logger per entry.
  tally::Error logLine(PairList head, PairList pairs) const {
    std::string line;
    line.reserve(prefix_.size() + 32 * (head.size() + pairs.size()) + 16);
    bool needSep = false;
    TALLY_TRY(encodePairs(line, needSep, head));
    TALLY_TRY(prefixErr_);
    if (!prefix_.empty()) {
      if (needSep) line += ' ';
      line += prefix_;
      needSep = true;
    }
    TALLY_TRY(encodePairs(line, needSep, pairs));
    line += '\n';
    return w_->Write(line);
  }

 private:
  std::shared_ptr<io::Writer> w_;
  Pairs bound_;
  std::string prefix_;      // bound_ encoded
  tally::Error prefixErr_;  // why bound_ cannot be encoded, if it cannot
};

// The call's pairs as one list in their default text form: [k1 v1 k2 v2].
std::string listText(PairList pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ' ';
    pairs[i].AppendText(out);
  }
  out += ']';
  return out;
}

// When the encoder refused an entry, reports the refusal with the call's
// pairs through `logFn` instead, so the entry is not lost without a trace.
template <typename LogFn>
void reportRefused(const tally::Error& err, PairList pairs, LogFn&& logFn) {
  if (!isEncoderError(err)) return;
  const std::string list = listText(pairs);
  const std::array<Value, 8> report{"lvl", "error", "msg",     "Error logging",
                                    "err", err,     "keyVals", list};
  // Nothing is left to tell if even the report cannot be written.
  (void)logFn(PairList(report));
}

// The logger kept in contexts: any line logger plus the report of refused
// entries.
class logger final : public Logger {
 public:
  explicit logger(std::shared_ptr<const Logger> l)
      : l_(std::move(l)), logfmt_(dynamic_cast<const LogfmtLogger*>(l_.get())) {}

  using Logger::Log;
  using Logger::With;
  using Logger::WithPrefix;

  tally::Error Log(PairList pairs) const override {
    tally::Error err = l_->Log(pairs);
    reportRefused(err, pairs, [&](PairList report) { return l_->Log(report); });
    return err;
  }

  std::shared_ptr<const Logger> With(PairList pairs) const override { return withPairs(pairs); }

  std::shared_ptr<const Logger> WithPrefix(PairList pairs) const override {
    return std::make_shared<const logger>(l_->WithPrefix(pairs));
  }

  std::shared_ptr<const logger> withPairs(PairList pairs) const {
    return std::make_shared<const logger>(l_->With(pairs));
  }

  // WithPrefix("lvl", level) then Log(pairs); failures have nowhere to go.
  void logAt(std::string_view level, PairList pairs) const {
    const std::array<Value, 2> head{"lvl", level};
    if (logfmt_ != nullptr) {
      tally::Error err = logfmt_->logLine(head, pairs);
      reportRefused(err, pairs, [&](PairList report) { return logfmt_->logLine(head, report); });
      return;
    }
    (void)WithPrefix(PairList(head))->Log(pairs);
  }

 private:
  std::shared_ptr<const Logger> l_;
  const LogfmtLogger* logfmt_;  // l_ when it is the logfmt logger: the fast path
};

// ---------------------------------------------------------------------------
// Context keys. Nothing in the product stores a formatter or the debug
// switch; they are only looked up.

const ContextKey kDebugKey{"log debug switch"};
const ContextKey kFormatterKey{"log formatter"};
const ContextKey kLoggerKey{"logger"};

std::shared_ptr<const logger> loggerIn(const Context& ctx) { return ctx.Value<logger>(kLoggerKey); }

}  // namespace

std::shared_ptr<const Logger> NewLogfmtLogger(std::shared_ptr<io::Writer> w) {
  if (!w) throw std::invalid_argument("a logger needs an output stream");
  return std::make_shared<const LogfmtLogger>(std::move(w), Pairs());
}

FormatterFunc Formatter(const Context& ctx) {
  auto f = ctx.Value<FormatterFunc>(kFormatterKey);
  if (f && *f) return *f;
  return FormatterFunc(&NewLogfmtLogger);
}

Context New(const Context& ctx, std::shared_ptr<io::Writer> dest) {
  if (!dest) throw std::invalid_argument("log::New needs an output stream");
  std::shared_ptr<io::Writer> out = dest;
  if (!std::dynamic_pointer_cast<SyncWriter>(dest)) out = std::make_shared<SyncWriter>(dest);
  std::shared_ptr<const Logger> base = Formatter(ctx)(std::move(out));
  if (!base) throw std::logic_error("the log formatter returned no logger");
  std::shared_ptr<const logger> l = std::make_shared<const logger>(std::move(base));
  return ctx.WithValue(kLoggerKey, std::shared_ptr<const void>(l));
}

std::shared_ptr<const Logger> FromContext(const Context& ctx) { return loggerIn(ctx); }

Context WithPairs(const Context& ctx, PairList pairs) {
  auto l = loggerIn(ctx);
  if (!l) return ctx;
  return ctx.WithValue(kLoggerKey, std::shared_ptr<const void>(l->withPairs(pairs)));
}

namespace detail {

void write(const Context& ctx, std::string_view level, PairList pairs) {
  if (auto l = loggerIn(ctx)) l->logAt(level, pairs);
}

bool debugEnabled(const Context& ctx) {
  auto on = ctx.Value<bool>(kDebugKey);
  return on && *on;
}

Context WithDebugSwitch(const Context& ctx, bool on) {
  return ctx.WithValue(kDebugKey, std::make_shared<const bool>(on));
}

Context WithFormatter(const Context& ctx, FormatterFunc formatter) {
  return ctx.WithValue(kFormatterKey, std::make_shared<const FormatterFunc>(std::move(formatter)));
}

}  // namespace detail
}  // namespace tally::log
