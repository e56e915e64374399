#include "core/elf.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace zs {
namespace {

struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + ": " + what);
}

// ARM mapping symbols ($a, $d, $t and their "$a.N" forms) mark code/data, they are not names.
bool isMappingSymbol(const std::string& n) { return !n.empty() && n[0] == '$'; }

// Which of two symbols at one address names it best: functions and objects before labels,
// global before local, then by name so the choice is stable.
bool better(const ElfImage::Symbol& a, bool aGlobal, const ElfImage::Symbol& b, bool bGlobal) {
  if ((a.size > 0) != (b.size > 0)) return a.size > 0;
  if (aGlobal != bGlobal) return aGlobal;
  return a.name < b.name;
}

}  // namespace

ElfImage::ElfImage(const std::string& path) : path_(path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) fail(path, "is a directory, not an ELF file");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, "cannot open file");
  // Up to a limit far above any program for this board: a device or an endless pipe given as
  // the file ends in a message instead of filling the memory.
  constexpr std::size_t kMaxSize = std::size_t{16} << 20;
  std::vector<char> bytes;
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    if (bytes.size() > kMaxSize) fail(path, "more than 16 MiB, not a program for this board");
  }
  if (in.bad()) fail(path, "read error");
  parse(std::move(bytes));
}

ElfImage::ElfImage(const std::string& name, const std::vector<uint8_t>& bytes) : path_(name) {
  parse(std::vector<char>(bytes.begin(), bytes.end()));
}

void ElfImage::parse(std::vector<char> bytes) {
  const std::string& path = path_;
  if (bytes.size() < 4 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F')
    fail(path, "not an ELF file");

  if (elf_version(EV_CURRENT) == EV_NONE) fail(path, "libelf initialisation failed");
  std::unique_ptr<Elf, ElfCloser> elf(elf_memory(bytes.data(), bytes.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) fail(path, "not an ELF file");

  GElf_Ehdr eh;
  if (!gelf_getehdr(elf.get(), &eh)) fail(path, std::string("bad ELF header: ") + elf_errmsg(-1));
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_machine != EM_ARM)
    fail(path, "not a 32-bit little-endian ARM ELF file");
  entry_ = static_cast<uint32_t>(eh.e_entry);

  size_t phnum = 0;
  if (elf_getphdrnum(elf.get(), &phnum) != 0) fail(path, "bad program header table");
  for (size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph)) fail(path, "bad program header");
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (ph.p_offset > bytes.size() || ph.p_filesz > bytes.size() - ph.p_offset)
      fail(path, "truncated file (segment beyond end)");
    if (ph.p_filesz > ph.p_memsz) fail(path, "segment with file size above memory size");
    Segment s;
    s.vaddr = static_cast<uint32_t>(ph.p_vaddr);
    s.paddr = static_cast<uint32_t>(ph.p_paddr);
    s.memSize = static_cast<uint32_t>(ph.p_memsz);
    s.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(ph.p_offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(ph.p_offset + ph.p_filesz));
    segments_.push_back(std::move(s));
  }

  std::vector<bool> global, inSection;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) fail(path, "bad section header");
    if (sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data || sh.sh_entsize == 0) fail(path, "bad symbol table");
    const size_t n = sh.sh_size / sh.sh_entsize;
    for (size_t k = 1; k < n; ++k) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(k), &sym)) fail(path, "bad symbol");
      const int type = GELF_ST_TYPE(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || type == STT_SECTION || type == STT_FILE) continue;
      const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
      if (!name || !*name) continue;
      Symbol s;
      s.name = name;
      s.addr = static_cast<uint32_t>(sym.st_value);
      s.size = static_cast<uint32_t>(sym.st_size);
      s.function = type == STT_FUNC;
      if (s.function) {
        s.thumb = (s.addr & 1u) != 0;  // the bit marks the state, not the address
        s.addr &= ~1u;
      }
      const bool isGlobal = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
      auto it = byName_.find(s.name);
      if (it != byName_.end()) {
        // Two local symbols of one name: keep the global one, else the first.
        if (!isGlobal || global[it->second]) continue;
        symbols_[it->second] = s;
        global[it->second] = true;
        inSection[it->second] = sym.st_shndx != SHN_ABS;
        continue;
      }
      byName_[s.name] = symbols_.size();
      symbols_.push_back(s);
      global.push_back(isGlobal);
      inSection.push_back(sym.st_shndx != SHN_ABS);
    }
  }

  // For address lookup, one best name per address (mapping symbols and absolute values that
  // are not in any section, such as stack-top constants, are left out).
  std::map<uint32_t, std::size_t> best;
  for (std::size_t i = 0; i < symbols_.size(); ++i) {
    const Symbol& s = symbols_[i];
    if (isMappingSymbol(s.name) || !inSection[i]) continue;
    auto it = best.find(s.addr);
    if (it == best.end() || better(s, global[i], symbols_[it->second], global[it->second]))
      best[s.addr] = i;
  }
  for (auto& [addr, i] : best) byAddr_.emplace(addr, i);
}

const ElfImage::Symbol* ElfImage::symbol(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &symbols_[it->second];
}

uint32_t ElfImage::address(const std::string& name) const {
  const Symbol* s = symbol(name);
  if (!s) throw std::runtime_error(path_ + ": no symbol '" + name + "'");
  return s->addr;
}

uint32_t ElfImage::entry(const std::string& name) const {
  const Symbol* s = symbol(name);
  if (!s) throw std::runtime_error(path_ + ": no symbol '" + name + "'");
  return s->entry();
}

const ElfImage::Symbol* ElfImage::symbolAt(uint32_t addr) const {
  auto it = byAddr_.upper_bound(addr);
  if (it == byAddr_.begin()) return nullptr;
  --it;
  const Symbol& s = symbols_[it->second];
  if (s.size > 0) return addr - s.addr < s.size ? &s : nullptr;
  return addr - s.addr < 0x10000 ? &s : nullptr;  // a label: the nearest one before
}

std::string ElfImage::describe(uint32_t addr) const {
  const Symbol* s = symbolAt(addr);
  if (!s) return "";
  if (addr == s->addr) return s->name;
  char off[16];
  std::snprintf(off, sizeof off, "+0x%X", addr - s->addr);
  return s->name + off;
}

}  // namespace zs
