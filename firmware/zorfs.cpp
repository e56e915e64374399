#include "zorfs.h"

#include "display.h"
#include "systick.h"
#include "util.h"

ZOR_FLASH_REF(FILEHEADER) const* const Files =
    (ZOR_FLASH_REF(FILEHEADER) const*)ZORFS_FILE_TABLE;

namespace {

// Handles keep flash addresses; the reads go through flashPtr.
inline uint32_t addressOf(const void* p) { return (uint32_t)(uintptr_t)p; }

inline bool inFlash(uint32_t addr, uint32_t len) {
  return addr >= ZORFS_FLASH_BASE && addr - ZORFS_FLASH_BASE <= ZORFS_FLASH_SIZE - len;
}

inline uint32_t flashWord(uint32_t addr) { return *(const uint32_t*)flashPtr(addr); }
inline uint16_t flashHalf(uint32_t addr) { return *(const uint16_t*)flashPtr(addr); }

// Sector s's first byte, or 0 if the sector number lies outside the flash.
inline uint32_t sectorAddress(uint16_t s) {
  const uint32_t a = ZORFS_FLASH_BASE | ((uint32_t)s << 8);
  return inFlash(a, ZORFS_SECTOR_SIZE) ? a : 0;
}

}  // namespace

uint32_t _zorfsHeaderAddress(int32_t index) {
  if ((uint32_t)index >= ZORFS_FILE_ENTRIES) {
    return 0;
  }
  const uint32_t a = flashWord(addressOf(&Files[index]));
  // Free entries (0, 0xFFFFFFFF) fail this too.
  if ((a & 3u) != 0 || !inFlash(a, sizeof(FILEHEADER))) {
    return 0;
  }
  return a;
}

const FILEHEADER* _zorfsHeader(int32_t index) {
  const uint32_t a = _zorfsHeaderAddress(index);
  return a ? (const FILEHEADER*)flashPtr(a) : 0;
}

const uint8_t* _zorfsName(int32_t index) {
  const FILEHEADER* h = _zorfsHeader(index);
  if (h != 0) {
    for (uint32_t i = 0; i < ZORFS_FILE_NAME_SIZE; ++i) {
      if (h->FileName[i] == 0) {
        return h->FileName;
      }
    }
  }
  return 0;
}

int32_t zorfsIteratorNext(int32_t index) {
  for (int32_t j = index + 1; j < ZORFS_FILE_ENTRIES; ++j) {
    const uint32_t e = flashWord(addressOf(&Files[j]));
    if (e != 0 && e != 0xFFFFFFFFu) {
      return j;
    }
  }
  return ZORFS_END;
}

int32_t zorfsFindFile(const uint8_t* filename) {
  for (int32_t i = 0; i < ZORFS_FILE_ENTRIES; ++i) {
    const uint8_t* name = _zorfsName(i);
    if (name != 0 && strcmp((const char*)name, (const char*)filename) == 0) {
      return i;
    }
  }
  return ZORFS_NOT_FOUND;
}

void zorfsOpenRead(int32_t index, zorfs_handle_t* h) {
  const uint32_t a = _zorfsHeaderAddress(index);
  uint32_t start = 0;
  if (a != 0) {
    start = flashWord(a + 20);  // FileStartAdr
    if (!inFlash(start, 1)) {
      start = 0;
    }
  }
  h->index = index;
  h->pos = 0;
  h->ptr = (uint8_t*)(uintptr_t)start;
  h->nextsector = (uint16_t*)(uintptr_t)(a ? a + 36 : 0);  // &FileSectorTable[0]
}

void _zorfsNextByte(zorfs_handle_t* h) {
  h->pos = h->pos + 1;
  const uint32_t p = addressOf(h->ptr) + 1;
  h->ptr = (uint8_t*)(uintptr_t)p;
  if ((p & (ZORFS_SECTOR_SIZE - 1)) != 0) {
    return;
  }
  // The sector is used up. The table entry in use always lies in the flash (0: the table left
  // the flash earlier), and so does the page a continuation entry leads to.
  uint32_t t = addressOf(h->nextsector);
  if (t != 0 && (t & (ZORFS_SECTOR_SIZE - 1)) == ZORFS_TABLE_LINK_OFFSET) {
    t = sectorAddress(flashHalf(t));
  }
  h->ptr = (uint8_t*)(uintptr_t)(t ? sectorAddress(flashHalf(t)) : 0);
  h->nextsector = (uint16_t*)(uintptr_t)(t ? t + 2 : 0);
}

void zorfsRead(zorfs_handle_t* h, void* buffer, uint32_t len) {
  uint32_t size = zorfsGetDataSize(h->index);
  // No file holds more than the flash: this ends a sector table that loops.
  if (size > ZORFS_FLASH_SIZE) {
    size = ZORFS_FLASH_SIZE;
  }
  uint8_t* out = (uint8_t*)buffer;
  for (uint32_t i = 0; i < len; ++i) {
    if (h->pos >= size || h->ptr == 0) {
      return;
    }
    out[i] = *flashPtr(addressOf(h->ptr));
    _zorfsNextByte(h);
  }
}

// ---- demonstrations ----

void zorfsDemoListFiles(void) {
  for (int32_t i = zorfsIteratorNext(-1); i != ZORFS_END; i = zorfsIteratorNext(i)) {
    displayClear();
    displayString((const char*)zorfsGetName(i));
    displayString("\nfs ");
    displayUInt(zorfsGetFileSize(i));
    displayString("\nds ");
    displayUInt(zorfsGetDataSize(i));
    displayString("\nlinear? ");
    displayUInt(zorfsIsLinear(i));
    displayString("\n");
    busywait(4000000);
  }
}

namespace {

// The two header lines: where the next line starts in the file and in the flash.
void showPosition(const zorfs_handle_t* h) {
  displayString("pos ");
  displayUInt(h->pos);
  displayString("\nptr ");
  displayHex(addressOf(h->ptr));
  displayString("\n");
}

}  // namespace

void zorfsDemoDisplayTextFile(const uint8_t* filename) {
  displayClear();
  const int32_t i = zorfsFindFile(filename);
  if (i == ZORFS_NOT_FOUND) {
    displayString("File <");
    displayString((const char*)filename);
    displayString("> not found\n");
    busywait(4000000);
    return;
  }
  zorfs_handle_t h;
  zorfsOpenRead(i, &h);
  showPosition(&h);
  while (h.pos < zorfsGetDataSize(i)) {
    uint8_t c[2] = {'?', 0};
    const uint32_t before = h.pos;
    zorfsRead(&h, c, 1);
    if (c[0] == '\n') {
      busywait(1000000);
      displayClear();
      showPosition(&h);
    } else {
      displayString((const char*)c);
    }
    // A damaged file ends where its data broke off; the '?' shows the place.
    if (h.pos == before) {
      break;
    }
  }
}

void zorfsDemo(void) {
  zorfsDemoListFiles();
  busywait(1000000);
  zorfsDemoDisplayTextFile((const uint8_t*)"foo.bar");
  busywait(1000000);
  zorfsDemoDisplayTextFile((const uint8_t*)"data.txt");
  busywait(1000000);
}
