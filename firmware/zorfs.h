// Flash file reader: read-only access, in place, to the resident firmware's file system in the
// flash, and the demonstrations built on it (the file listing and the text file pages).
//
// Flash: 0x00100000-0x0013FFFF in sectors of 256 bytes; sector s starts at 0x00100000 | (s << 8).
// The file table, 63 words at 0x0013FF00, holds the flash address of each file's header; 0 and
// 0xFFFFFFFF (erased) mark a free entry, any other value a file. A file's index is its entry.
//
// The sector table of a header lists, in reading order, the data sectors after the one holding
// FileStartAdr. An entry at offset 254 of its 256-byte page names instead the page where the
// table goes on (at that page's first entry).
//
// The flash is taken as it is, but never trusted to stay inside itself: a header that does not
// lie whole and word-aligned in the flash reads as an empty file with an empty name; a name
// that fills its 20 bytes without a terminator reads as empty and is never found; reading ends
// where the data or the sector table would leave the flash, and after at most the flash's size
// in bytes (so a sector table that loops back on itself ends too).
#pragma once
#include <stdint.h>

#include "hw/io.h"
#include "types.h"

#define ZORFS_FLASH_BASE 0x00100000u
#define ZORFS_FLASH_SIZE 0x00040000u
#define ZORFS_SECTOR_SIZE 256u
#define ZORFS_TABLE_LINK_OFFSET 254u  // a sector table entry here continues the table
#define ZORFS_FILE_TABLE 0x0013FF00u
#define ZORFS_FILE_ENTRIES 63
#define ZORFS_FILE_NAME_SIZE 20u
#define ZORFS_SECTOR_TABLE_ENTRIES 491
#define ZORFS_LINEAR 0x0004u          // FileType bit
#define ZORFS_END (-2)                // zorfsIteratorNext: no file left
#define ZORFS_NOT_FOUND (-3)          // zorfsFindFile: no file of that name

// A file's header as it lies in flash (little-endian).
typedef struct {
  uint8_t FileName[ZORFS_FILE_NAME_SIZE];  // zero-terminated
  uint32_t FileStartAdr;                   // flash address of the first data byte
  uint32_t FileSize;                       // as the file system records it; only shown
  uint32_t DataSize;                       // bytes that can be read
  uint16_t CheckSum;                       // not used
  uint16_t FileType;                       // bit 2: linear
  uint16_t FileSectorTable[ZORFS_SECTOR_TABLE_ENTRIES];
} FILEHEADER;

// A file open for reading; owned by the caller, no close.
typedef struct {
  int32_t index;         // the file's table index
  uint32_t pos;          // bytes read so far: the position of the next byte
  uint8_t* ptr;          // flash address of the next byte; null where the data left the flash
  uint16_t* nextsector;  // flash address of the next sector table entry; null likewise
} zorfs_handle_t;

#ifdef __cplusplus
static_assert(sizeof(FILEHEADER) == 1020, "the header record as declared is 1020 bytes");
#endif

extern "C" {
// The file table: a constant pointer to the 63 header addresses.
extern ZOR_FLASH_REF(FILEHEADER) const* const Files;

// The smallest index above `index` (-1 to start) whose entry is a file, or ZORFS_END (-2).
int32_t zorfsIteratorNext(int32_t index);
// The smallest index of a file named exactly `filename`, or ZORFS_NOT_FOUND (-3).
int32_t zorfsFindFile(const uint8_t* filename);
// Sets up `h` to read file `index` from its first byte.
void zorfsOpenRead(int32_t index, zorfs_handle_t* h);
// Copies up to `len` bytes of the file's data into `buffer` and moves the handle on; stops at
// DataSize (or where a damaged file ends). The rest of `buffer` is left as it was.
void zorfsRead(zorfs_handle_t* h, void* buffer, uint32_t len);

// The demonstrations: the listing, then foo.bar and data.txt line by line, with their waits.
void zorfsDemo(void);
// One screen per stored file, 4 s each: name, "fs " size, "ds " data size, "linear? " 0 or 1.
void zorfsDemoListFiles(void);
// The file's lines, one screen each under a "pos "/"ptr " header, or "File <name> not found".
void zorfsDemoDisplayTextFile(const uint8_t* filename);

// Private.
// Moves the handle on by one byte, to the next listed sector after a sector's last byte.
void _zorfsNextByte(zorfs_handle_t* h);
// The flash address of file `index`'s header, or 0 if the entry is free or the header does
// not lie whole and word-aligned in the flash.
uint32_t _zorfsHeaderAddress(int32_t index);
// The header itself, or null as above.
const FILEHEADER* _zorfsHeader(int32_t index);
// The header's FileName, or null if the header is damaged or the name fills all 20 bytes
// without a terminator.
const uint8_t* _zorfsName(int32_t index);
}

// The file's name (empty for a damaged header or a name without its terminator).
static inline const uint8_t* zorfsGetName(int32_t index) {
  const uint8_t* name = _zorfsName(index);
  return name ? name : (const uint8_t*)"";
}
static inline uint32_t zorfsGetFileSize(int32_t index) {
  const FILEHEADER* h = _zorfsHeader(index);
  return h ? h->FileSize : 0;
}
static inline uint32_t zorfsGetDataSize(int32_t index) {
  const FILEHEADER* h = _zorfsHeader(index);
  return h ? h->DataSize : 0;
}
static inline bool_t zorfsIsLinear(int32_t index) {
  const FILEHEADER* h = _zorfsHeader(index);
  return (h && (h->FileType & ZORFS_LINEAR)) ? 1u : 0u;
}
