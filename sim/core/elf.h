// A 32-bit ARM ELF file read with libelf: loadable segments and the symbol table.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zs {

class ElfImage {
 public:
  struct Segment {
    uint32_t vaddr = 0;          // link (virtual) address
    uint32_t paddr = 0;          // load (physical) address
    uint32_t memSize = 0;        // p_memsz; bytes beyond data.size() are zero-filled
    std::vector<uint8_t> data;   // the p_filesz bytes from the file
  };
  struct Symbol {
    std::string name;
    uint32_t addr = 0;
    uint32_t size = 0;
    bool function = false;
    bool thumb = false;  // a function entered in Thumb state (bit 0 of its ELF value)
    // Where a call enters it: the address, with bit 0 set for a Thumb function.
    uint32_t entry() const { return addr | (thumb ? 1u : 0u); }
  };

  // Reads the file; throws std::runtime_error naming the file on any problem (missing,
  // not an ELF, not 32-bit little-endian ARM, truncated).
  explicit ElfImage(const std::string& path);
  // The same from the file's bytes already in memory; `name` stands for the file in messages.
  ElfImage(const std::string& name, const std::vector<uint8_t>& bytes);

  const std::string& path() const { return path_; }
  uint32_t entry() const { return entry_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  // The symbol of that name, or nullptr.
  const Symbol* symbol(const std::string& name) const;
  // The address of that symbol; throws std::runtime_error naming the file and symbol if absent.
  uint32_t address(const std::string& name) const;
  // Where a call of that function enters (bit 0 set: Thumb state); throws as address() does.
  uint32_t entry(const std::string& name) const;
  // The symbol that contains (or, for sizeless symbols, most closely precedes) `addr`.
  const Symbol* symbolAt(uint32_t addr) const;
  // "name+0x1c" / "name" for `addr`, or "" when no symbol is near it.
  std::string describe(uint32_t addr) const;

 private:
  void parse(std::vector<char> bytes);

  std::string path_;
  uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
  std::map<std::string, std::size_t> byName_;
  std::multimap<uint32_t, std::size_t> byAddr_;  // code/data symbols only (no $a/$d mapping syms)
};

}  // namespace zs
