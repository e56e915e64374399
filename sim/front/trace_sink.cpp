/*
 * Turns a stream of trace text into whole lines, drops those a filter rejects, adds symbol names
 * to the rest and passes them on to another stream. Characters gather in line_ until a newline,
 * when finishLine has the line classified, tested and written. Filter expressions are parsed
 * beforehand into include and exclude terms. Classification works purely on the text of the line,
 * so the parsing here depends on the trace's wording: an event word in second place and "
 * key=value" fields after it.
 */
#include "front/trace_sink.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/elf.h"
#include "core/machine.h"

namespace zs {

namespace {

struct KindName {
  const char* name;
  unsigned kind;
};
constexpr KindName kKinds[] = {
    {"access", TraceFilter::kAccess}, {"irq", TraceFilter::kIrq},
    {"exception", TraceFilter::kException}, {"fault", TraceFilter::kFault},
    {"bus", TraceFilter::kBus}, {"reset", TraceFilter::kReset},
    {"clock", TraceFilter::kClock}, {"report", TraceFilter::kReport},
};

// Devices a filter can name. The system controller's peripherals share interrupt source 1.
constexpr const char* kDevices[] = {"AIC", "PMC", "PIT", "RSTC", "MC", "WDT", "SYSC",
                                    "PIOA", "SPI", "TWI", "SSC", "LCD"};
// The blanks around each name let matches() search for " NAME " as a whole word: " MC " is not
// found inside " PMC ".
constexpr const char* kSystemDevices = " SYSC PIT PMC RSTC WDT MC ";

// Lines whose event word is a bus model's name carry that bus's frames.
constexpr const char* kBusWords[] = {"twi", "spi", "ssc", "lcd", "coproc", "bus"};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" gives 8. The digit test on the
// first character refuses the signs and leading blanks that strtoull would take. On failure v is
// left as it was.
bool parseNumber(const std::string& s, uint32_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long x = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end || x > 0xFFFFFFFFull || !std::isdigit(static_cast<unsigned char>(s[0])))
    return false;
  v = static_cast<uint32_t>(x);
  return true;
}

// The value of " key=" in `line` (up to the next space), or nullptr.
const char* field(const std::string& line, const char* key, std::size_t& len) {
  const std::size_t klen = std::strlen(key);
  std::size_t at = 0;
  while ((at = line.find(key, at)) != std::string::npos) {
    // The blank before the key keeps "pc=" from matching the tail of a longer key; it also means
    // that a field at the very start of the line is not found.
    if (at > 0 && line[at - 1] == ' ') {
      const std::size_t from = at + klen;
      std::size_t to = line.find(' ', from);
      if (to == std::string::npos) to = line.size();
      len = to - from;
      // Points into the line's own buffer, so it is good only until the line is changed.
      return line.c_str() + from;
    }
    at += klen;
  }
  return nullptr;
}

// Takes only values written with 0x and at least one character after it; a decimal value counts as
// no field.
bool fieldHex(const std::string& line, const char* key, uint32_t& v) {
  std::size_t len = 0;
  const char* f = field(line, key, len);
  if (!f || len < 3 || f[0] != '0' || (f[1] != 'x' && f[1] != 'X')) return false;
  return parseNumber(std::string(f, len), v);
}

std::string fieldText(const std::string& line, const char* key) {
  std::size_t len = 0;
  const char* f = field(line, key, len);
  return f ? std::string(f, len) : std::string();
}

// The kinds an exception entry or return of kind `k` belongs to.
unsigned exceptionKinds(const std::string& k) {
  // These carry kIrq alone, so a filter on "exception" does not pick them up.
  if (k == "irq" || k == "fiq") return TraceFilter::kIrq;
  if (k == "reset") return TraceFilter::kReset | TraceFilter::kException;
  if (k == "data_abort" || k == "prefetch_abort" || k == "undefined")
    return TraceFilter::kException | TraceFilter::kFault;
  return TraceFilter::kException;
}

// An interrupt source without a case gives an empty list, which no device term matches.
std::string sourceDevices(unsigned source) {
  switch (source) {
    case 1: return kSystemDevices;
    case 2: return " PIOA ";
    case 5: return " SPI ";
    case 8: return " SSC ";
    case 9: return " TWI ";
    default: return "";
  }
}

std::string knownTerms() {
  std::string s = "kinds:";
  for (const auto& k : kKinds) s += std::string(" ") + k.name;
  s += "; devices:";
  for (const char* d : kDevices) s += std::string(" ") + d;
  return s;
}

}  // namespace

// Commas separate terms, a leading '!' makes a term an exclusion, and colons join parts that must
// all hold: "irq,!access:PIOA" stores one include term and one exclude term. Repeated calls add to
// the same lists.
void TraceFilter::add(const std::string& expression) {
  std::size_t start = 0;
  bool any = false;
  // With <= a trailing comma still gives one more, empty term: for "irq," start reaches 4, the
  // size, and the term is refused. Plain "irq" ends with start at 4, past its size of 3.
  while (start <= expression.size()) {
    std::size_t comma = expression.find(',', start);
    if (comma == std::string::npos) comma = expression.size();
    std::string text = expression.substr(start, comma - start);
    start = comma + 1;
    auto bad = [&](const std::string& why) {
      return std::runtime_error("--trace-filter: " + why + " in '" + expression + "' (" +
                                knownTerms() + "; addresses 0xADDR or 0xLO-0xHI)");
    };
    if (text.empty()) throw bad("an empty term");
    const bool negate = text[0] == '!';
    if (negate) text.erase(0, 1);
    Term term;
    std::size_t p = 0;
    while (p <= text.size()) {
      std::size_t colon = text.find(':', p);
      if (colon == std::string::npos) colon = text.size();
      const std::string word = text.substr(p, colon - p);
      p = colon + 1;
      if (word.empty()) throw bad("an empty part");
      Part part;
      for (const auto& k : kKinds)
        if (word == k.name) part.kinds = k.kind;
      // Kind names are compared as typed, device names after upper-casing, so "pioa" is accepted
      // but "IRQ" is not.
      if (!part.kinds) {
        const std::size_t dash = word.find('-');
        uint32_t lo = 0, hi = 0;
        // A leading digit alone decides that the word is an address. A single address becomes a
        // range with lo equal to hi.
        if (std::isdigit(static_cast<unsigned char>(word[0]))) {
          const bool ok = dash == std::string::npos
                              ? parseNumber(word, lo) && (hi = lo, true)
                              : parseNumber(word.substr(0, dash), lo) &&
                                    parseNumber(word.substr(dash + 1), hi);
          if (!ok || hi < lo) throw bad("'" + word + "' is not an address or address range");
          part.range = true;
          part.lo = lo;
          part.hi = hi;
        } else {
          const std::string dev = upper(word);
          if (std::none_of(std::begin(kDevices), std::end(kDevices),
                           [&](const char* d) { return dev == d; }))
            throw bad("'" + word + "' is neither a kind nor a device");
          part.device = dev;
        }
      }
      term.push_back(std::move(part));
    }
    (negate ? exclude_ : include_).push_back(std::move(term));
    any = true;
  }
  if (!any) throw std::runtime_error("--trace-filter: nothing given");
}

// A line without a blank has no event word and returns a default Line. The device found from an
// address may be replaced further down by one the event itself names.
TraceFilter::Line TraceFilter::classify(const std::string& line, const Machine* machine) {
  Line l;
  const std::size_t sp = line.find(' ');
  if (sp == std::string::npos) return l;
  std::size_t end = line.find(' ', sp + 1);
  if (end == std::string::npos) end = line.size();
  const std::string word = line.substr(sp + 1, end - sp - 1);

  uint32_t addr = 0;
  if (fieldHex(line, "addr=", addr)) {
    l.hasAddress = true;
    l.address = addr;
    if (machine) {
      if (const Device* d = machine->deviceAt(addr)) l.device = std::string(" ") + d->name() + " ";
    }
  }
  if (word == "R" || word == "W") {
    l.kinds = kAccess;
  } else if (word == "irq") {
    l.kinds = kIrq;
    uint32_t source = 0;
    // A missing source field reads as empty text, which parseNumber refuses, leaving the device as
    // it was.
    if (parseNumber(fieldText(line, "source="), source)) l.device = sourceDevices(source);
  } else if (word.rfind("exception", 0) == 0 || word.rfind("return", 0) == 0) {
    // Exception entries, and their returns ("return", "exception-return", ...).
    l.kinds = exceptionKinds(fieldText(line, "kind="));
  } else if (word == "fault") {
    l.kinds = kFault;
  } else if (word == "reset") {
    l.kinds = kReset;
  } else if (word == "mck") {
    l.kinds = kClock;
  } else if (word == "unmodelled" || word == "forbidden" || word == "stop") {
    l.kinds = kReport;
    const std::string dev = fieldText(line, "dev=");
    if (!dev.empty() && dev != "-") l.device = " " + upper(dev) + " ";
  } else if (std::any_of(std::begin(kBusWords), std::end(kBusWords),
                         [&](const char* w) { return word == w; })) {
    l.kinds = kBus;
    l.device = " " + upper(word) + " ";
  }
  return l;
}

// All parts of a term must hold. add() gives each part exactly one form, so the kinds, then the
// range, then the device are tried in that order; both ends of a range are included.
bool TraceFilter::matches(const Term& t, const Line& l) {
  for (const Part& p : t) {
    bool ok = false;
    if (p.kinds) ok = (l.kinds & p.kinds) != 0;
    else if (p.range) ok = l.hasAddress && l.address >= p.lo && l.address <= p.hi;
    else ok = l.device.find(" " + p.device + " ") != std::string::npos;
    if (!ok) return false;
  }
  return true;
}

// Exclusions are tested first and win over inclusions. With only exclusions given, everything else
// is kept.
bool TraceFilter::keep(const Line& l) const {
  for (const Term& t : exclude_)
    if (matches(t, l)) return false;
  if (include_.empty()) return true;
  for (const Term& t : include_)
    if (matches(t, l)) return true;
  return false;
}

// The output stream, symbols and machine are held by reference or pointer, not owned, so they must
// outlive the sink. Either pointer may be null: no symbols means no names added, no machine means
// no device looked up by address.
TraceSink::TraceSink(std::ostream& out, TraceFilter filter, const ElfImage* symbols,
                     const Machine* machine)
    : out_(out), filter_(std::move(filter)), symbols_(symbols), machine_(machine) {
  line_.reserve(256);
}

TraceSink::~TraceSink() { sync(); }

int TraceSink::overflow(int c) {
  // Zero reports success, since returning eof would signal a failure.
  if (c == traits_type::eof()) return 0;
  if (c == '\n') finishLine();
  else line_.push_back(static_cast<char>(c));
  return c;
}

// Handles a block holding any number of newlines: "a\nb" finishes line "a" and leaves "b" waiting
// for the next write.
std::streamsize TraceSink::xsputn(const char* s, std::streamsize n) {
  const char* end = s + n;
  while (s < end) {
    const char* nl = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
    if (!nl) {
      line_.append(s, end);
      break;
    }
    line_.append(s, nl);
    finishLine();
    s = nl + 1;
  }
  return n;
}

int TraceSink::sync() {
  // A line in progress stays until its newline arrives.
  out_.flush();
  // A failed output stream shows up here as -1, not in the counts returned by xsputn.
  return out_ ? 0 : -1;
}

void TraceSink::finishLine() {
  // The filter sees the line before names are added, so annotation cannot affect what is kept. An
  // empty filter skips classification altogether.
  if (!filter_.empty() && !filter_.keep(TraceFilter::classify(line_, machine_))) {
    ++dropped_;
    line_.clear();
    return;
  }
  if (symbols_) annotate(line_);
  line_.push_back('\n');
  out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
  line_.clear();
  ++written_;
}

// Looks each address up once and remembers the answer, empty ones included. Needs symbols_ to be
// set, which finishLine checks before annotating.
const std::string& TraceSink::describe(uint32_t addr) {
  auto it = names_.find(addr);
  if (it == names_.end()) it = names_.emplace(addr, symbols_->describe(addr)).first;
  return it->second;
}

// Puts the name straight after the value it belongs to: "pc=0x100 lr=0x200" becomes "pc=0x100
// sym=main lr=0x200" when 0x100 is described as main.
void TraceSink::annotate(std::string& line) {
  struct Key {
    const char* field;
    const char* add;
  };
  static constexpr Key kKeys[] = {{"pc=", " sym="}, {"handler=", " handler_sym="}};
  for (const Key& k : kKeys) {
    if (line.find(k.add) != std::string::npos) continue;  // the machine named it already
    std::size_t len = 0;
    const char* f = field(line, k.field, len);
    uint32_t addr = 0;
    if (!f || !fieldHex(line, k.field, addr)) continue;
    const std::string& name = describe(addr);
    if (name.empty()) continue;
    // The offset is taken before the insert, which may move the buffer f points into.
    const std::size_t at = static_cast<std::size_t>(f - line.c_str()) + len;
    line.insert(at, k.add + name);
  }
}

}  // namespace zs
