// ELF32 reading with the C library's record layouts (<elf.h>).
#include "elf_image.h"

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace ib {

namespace {

template <typename Record>
bool ReadAt(const std::vector<char> &file, std::uint64_t offset, Record *record) {
  // Testing the offset first keeps the subtraction from wrapping. The copy that follows also works
  // for records at unaligned offsets.
  if (offset > file.size() || file.size() - offset < sizeof(Record)) return false;
  std::memcpy(record, file.data() + offset, sizeof(Record));
  return true;
}

// Relocatable objects and shared objects, position-independent executables among them, fail the
// ET_EXEC test.
bool IsArmExecutable(const Elf32_Ehdr &header) {
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS32 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         header.e_machine == EM_ARM && header.e_type == ET_EXEC;
}

// "(anonymous namespace)::txFrame" and "main" both become their plain names; parameters
// and clone suffixes go.
std::string PlainName(const char *mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  // A name that does not demangle, such as a plain C one, is kept as it stands.
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const std::string anonymous = "(anonymous namespace)::";
  // This has to come before the cut below: the prefix itself starts with a parenthesis, so
  // "(anonymous namespace)::txFrame(int)" would otherwise be cut to nothing.
  for (std::size_t at = name.find(anonymous); at != std::string::npos; at = name.find(anonymous))
    name.erase(at, anonymous.size());
  const std::size_t cut = name.find_first_of("( ");
  return cut == std::string::npos ? name : name.substr(0, cut);
}

} // namespace

std::optional<ElfImage> ElfImage::Read(const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open it";
    return std::nullopt;
  }
  const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
  Elf32_Ehdr header{};
  if (!ReadAt(file, 0, &header) || !IsArmExecutable(header)) {
    *error = "not a 32-bit Arm executable";
    return std::nullopt;
  }
  ElfImage image;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf32_Phdr segment{};
    // The sums are done in 64 bits, so large 32-bit offsets and sizes cannot wrap past the check.
    // It applies to every program header, loadable or not.
    if (!ReadAt(file, header.e_phoff + std::uint64_t{i} * header.e_phentsize, &segment) ||
        segment.p_offset + std::uint64_t{segment.p_filesz} > file.size()) {
      *error = "a program header lies outside the file";
      return std::nullopt;
    }
    // A segment without file bytes, such as one holding only zero-initialised data, has nothing to
    // load. Where p_memsz exceeds p_filesz, the zero-filled tail is not recorded either.
    if (segment.p_type != PT_LOAD || segment.p_filesz == 0) continue;
    const auto *begin = reinterpret_cast<const std::uint8_t *>(file.data()) + segment.p_offset;
    image.segments_.push_back({segment.p_paddr, {begin, begin + segment.p_filesz}});
  }
  // Unlike a bad program header, an unreadable section or symbol is skipped. An image without a
  // symbol table still loads, and Find then returns nullopt for every name.
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf32_Shdr table{};
    Elf32_Shdr strings{};
    // For a symbol table, sh_link is the index of the section that holds its names.
    if (!ReadAt(file, header.e_shoff + std::uint64_t{i} * header.e_shentsize, &table) ||
        table.sh_type != SHT_SYMTAB ||
        !ReadAt(file, header.e_shoff + std::uint64_t{table.sh_link} * header.e_shentsize,
                &strings)) {
      continue;
    }
    for (std::uint32_t at = 0; at + sizeof(Elf32_Sym) <= table.sh_size; at += sizeof(Elf32_Sym)) {
      Elf32_Sym symbol{};
      if (!ReadAt(file, std::uint64_t{table.sh_offset} + at, &symbol) ||
          symbol.st_name >= strings.sh_size || symbol.st_shndx == SHN_UNDEF) {
        continue;
      }
      const std::uint64_t nameAt = std::uint64_t{strings.sh_offset} + symbol.st_name;
      // PlainName takes a C string, so a terminating zero must exist before the end of the file.
      if (nameAt >= file.size() ||
          std::memchr(file.data() + nameAt, 0, file.size() - nameAt) == nullptr) {
        continue;
      }
      const std::string name = PlainName(file.data() + nameAt);
      // Several symbols can share a plain name, for instance a function and its clone. One with a
      // size replaces whatever was stored, so the last sized one wins; one of size 0 is stored
      // only if the name is new. Sizes 0, 40, 0 in that order leave the entry with 40.
      if (!name.empty() && (symbol.st_size != 0 || !image.symbols_.contains(name)))
        image.symbols_[name] = {symbol.st_value, symbol.st_size};
    }
  }
  return image;
}

std::optional<Symbol> ElfImage::Find(std::string_view name) const {
  // The map's transparent comparator lets the string_view be looked up without building a
  // std::string.
  const auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

} // namespace ib
