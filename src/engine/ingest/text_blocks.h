#pragma once
// Texts held one after the other, each after its length (a base-128 number), in blocks of text
// the holder owns: the compact lists keep a record's texts here and only a reference to them.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orderloader::ingest {

class TextBlocks {
 public:
  // Where a record's texts start: a block and an offset in it, so the blocks may move (a copied
  // list, a list that grows) without any record being re-pointed.
  struct Ref {
    uint32_t block = 0;
    uint32_t offset = 0;
  };

  // Appends the texts, each after its length; where they start.
  Ref append(std::initializer_list<std::string_view> texts);
  // The n-th text from where r points.
  std::string_view at(Ref r, int n) const;
  // Gives back every text from r on. Texts are appended in record order, so the first dropped
  // record's texts start what is given back.
  void truncate(Ref r);
  void clear() { blocks_.clear(); }

 private:
  // Blocks of kBlockBytes at least; a block is never grown once full, so its texts never move
  // and the holder never holds two copies of its texts.
  std::vector<std::string> blocks_;
  static constexpr size_t kBlockBytes = size_t{1} << 20;
};

}  // namespace orderloader::ingest
