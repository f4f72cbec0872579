/*
 * Packs strings into large blocks as length-prefixed runs; append hands out the position that at
 * later walks from and truncate cuts back to.
 */
#include "engine/ingest/text_blocks.h"

#include <algorithm>

namespace orderloader::ingest {

TextBlocks::Ref TextBlocks::append(std::initializer_list<std::string_view> texts) {
  size_t need = 0;
  for (std::string_view t : texts) need += t.size() + 10;  // a length takes 10 bytes at most
  // Room for the whole record is secured first, so the pushes below never reallocate the block and
  // one Ref's texts never span two blocks.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(need, kBlockBytes));
  }
  std::string& block = blocks_.back();
  const Ref ref{static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(block.size())};
  for (std::string_view t : texts) {
    // Low seven bits go first, the high bit marking that more follow: 300 becomes 0xAC 0x02.
    for (uint64_t size = t.size();; size >>= 7) {
      if (size < 0x80) {
        block.push_back(static_cast<char>(size));
        break;
      }
      block.push_back(static_cast<char>((size & 0x7F) | 0x80));
    }
    block.append(t);
  }
  return ref;
}

std::string_view TextBlocks::at(Ref r, int n) const {
  const std::string& block = blocks_[r.block];
  size_t at = r.offset;
  for (int t = 0;; ++t) {
    uint64_t size = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(block[at++]);
      size |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) break;
    }
    if (t == n) return std::string_view(block).substr(at, size);
    // Earlier texts are skipped by length, so n must stay below the number stored from r on.
    at += size;
  }
}

void TextBlocks::truncate(Ref r) {
  blocks_.resize(r.block + 1);
  blocks_.back().resize(r.offset);
}

}  // namespace orderloader::ingest
