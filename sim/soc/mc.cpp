/*
 * Keeps the remap state, flash mode and abort status, and passes changes of the first two to the
 * callbacks that act on them. The abort status is filled in from outside through recordAbort() and
 * read back through ASR and AASR.
 */
#include "soc/mc.h"

#include <string>

namespace zs {

namespace {
constexpr uint32_t kFmrMask = 0x00FF038Du;  // FRDY, LOCKE, PROGE, NEBP, FWS, FMCN
constexpr uint32_t kAsrUndAdd = 1u << 0, kAsrMstArm = 1u << 17, kAsrSvMstArm = 1u << 25;
}  // namespace

// Does not call setRemap_; the first call comes from a reset or an RCR write.
Mc::Mc(std::function<void(bool)> setRemap) : setRemap_(std::move(setRemap)) {
  fmr_ = asr_ = aasr_ = 0;
}

void Mc::reset() {
  fmr_ = 0;
  if (waitStates_) waitStates_(0);
  asr_ = aasr_ = 0;
  resetRemap();
}

void Mc::resetRemap() {
  remapped_ = false;
  if (setRemap_) setRemap_(false);
}

void Mc::recordAbort(uint32_t address, bool write, bool fetch, unsigned sizeBytes) {
  uint32_t size = sizeBytes >= 4 ? 2 : sizeBytes == 2 ? 1 : 0;
  // A fetch takes precedence over the write flag. A halfword write gives size 1 and type 1, so a
  // first abort stores 0x20501.
  uint32_t type = fetch ? 2 : write ? 1 : 0;
  // An abort before the last one was read shows in SVMST.
  uint32_t saved = (asr_ & kAsrMstArm) ? kAsrSvMstArm : 0;
  asr_ = kAsrUndAdd | (size << 8) | (type << 10) | kAsrMstArm | saved;
  aasr_ = address;
}

uint32_t Mc::read(uint32_t offset) {
  switch (offset) {
    case ASR: return asr_;
    case AASR: return aasr_;
    case FMR: return fmr_;
    case RCR: forbidden(offset, "read of write-only MC_RCR"); return 0;
    default: return 0;
  }
}

uint32_t Mc::peek(uint32_t offset) { return offset == RCR ? 0 : read(offset); }

void Mc::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case RCR:
      if (value & kRcb) {
        // RCB toggles: a second write brings boot memory back to address 0.
        remapped_ = !remapped_;
        if (setRemap_) setRemap_(remapped_);
      }
      return;
    case FMR:
      fmr_ = value & kFmrMask;
      // FWS is bits 8 and 9, so 0x100 reports 1.
      if (waitStates_) waitStates_((fmr_ >> 8) & 3u);
      return;
    case ASR: case AASR:
      forbidden(offset, std::string("write to read-only ") + regName(offset));
      return;
    default: return;
  }
}

const char* Mc::regName(uint32_t offset) const {
  switch (offset) {
    case RCR: return "MC_RCR";
    case ASR: return "MC_ASR";
    case AASR: return "MC_AASR";
    case FMR: return "MC_FMR";
    default: return nullptr;
  }
}

}  // namespace zs
