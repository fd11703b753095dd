// An open-addressed hash table with linear probing, at most half full, its
// values held in the slots themselves. A lookup reads one or a few slots
// next to each other; no node is allocated per entry, and a key found again
// allocates nothing.
//
// Erase uses backward shift: the entries of the probe run after the freed
// slot move back as far as their home slots allow, so no tombstone is left
// and a probe stops at the first empty slot. Entries move on erase and on
// growth, so a pointer to a value lasts only until the next insert or erase.
//
// The policy P says what a slot holds and where a key lives:
//   using key_type, mapped_type;        default-constructed: an empty slot
//   static constexpr std::size_t first_slots;   power of two, first growth
//   static std::size_t hash(const key_type&);   home slot before masking
//   static bool vacant(const key_type&, const mapped_type&);
// vacant() must hold for a default-constructed slot and fail for every
// entry the table holds.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace platform {

template <typename P>
class open_table {
 public:
  using key_type = typename P::key_type;
  using mapped_type = typename P::mapped_type;

  struct slot {
    key_type key{};
    mapped_type value{};
  };

  // Visits the held slots once each, in slot order.
  class iterator {
   public:
    iterator(slot* at, slot* end) : at_(at), end_(end) { skip(); }
    slot& operator*() const { return *at_; }
    iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    bool operator!=(const iterator& o) const { return at_ != o.at_; }

   private:
    void skip() {
      while (at_ != end_ && P::vacant(at_->key, at_->value)) ++at_;
    }
    slot* at_;
    slot* end_;
  };

  iterator begin() { return iterator(slots_.data(), slots_.data() + slots_.size()); }
  iterator end() { return iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size()); }
  std::size_t size() const { return count_; }
  // Slots in all (0 before the first insert).
  std::size_t capacity() const { return slots_.size(); }

  mapped_type* find(const key_type& k) {
    std::size_t i = locate(k);
    return i == npos ? nullptr : &slots_[i].value;
  }
  const mapped_type* find(const key_type& k) const {
    std::size_t i = locate(k);
    return i == npos ? nullptr : &slots_[i].value;
  }

  // Holds k with v; k must not be held yet, and (k, v) must not be vacant.
  mapped_type& insert(const key_type& k, mapped_type v) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    ++count_;
    return place(k, std::move(v));
  }

  // The value of k, held with a default value first when k is not held.
  mapped_type& operator[](const key_type& k) {
    if (mapped_type* v = find(k)) return *v;
    return insert(k, mapped_type{});
  }

  // Lets go of k, moving its value to *out when out is given; false when k
  // is not held.
  bool erase(const key_type& k, mapped_type* out = nullptr) {
    std::size_t i = locate(k);
    if (i == npos) return false;
    if (out != nullptr) *out = std::move(slots_[i].value);
    --count_;
    // Close the gap: a later entry of the probe run moves into it unless its
    // home slot lies cyclically after the gap and at or before itself.
    for (std::size_t j = (i + 1) & mask_; !P::vacant(slots_[j].key, slots_[j].value); j = (j + 1) & mask_) {
      std::size_t h = home(slots_[j].key);
      bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i].key = std::move(slots_[j].key);
      slots_[i].value = std::move(slots_[j].value);
      i = j;
    }
    slots_[i] = slot{};
    return true;
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::size_t home(const key_type& k) const { return P::hash(k) & mask_; }

  std::size_t locate(const key_type& k) const {
    if (count_ == 0) return npos;
    for (std::size_t i = home(k);; i = (i + 1) & mask_) {
      const slot& s = slots_[i];
      if (P::vacant(s.key, s.value)) return npos;
      if (s.key == k) return i;
    }
  }

  mapped_type& place(const key_type& k, mapped_type v) {
    std::size_t i = home(k);
    while (!P::vacant(slots_[i].key, slots_[i].value)) i = (i + 1) & mask_;
    slots_[i].key = k;
    slots_[i].value = std::move(v);
    return slots_[i].value;
  }

  void grow() {
    std::vector<slot> old = std::move(slots_);
    slots_ = std::vector<slot>(old.empty() ? P::first_slots : 2 * old.size());
    mask_ = slots_.size() - 1;
    for (slot& s : old)
      if (!P::vacant(s.key, s.value)) place(s.key, std::move(s.value));
  }

  std::vector<slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace platform
