// Room for bytes that grows without being filled: the room a message file is read into, kept
// from one request to the next. A string's resize writes a zero over every byte it adds, which
// for a room of tens of kilobytes that a read is about to fill costs more than the rest of a
// request; bytes added here hold whatever the memory held until they are written. Never throws
// but std::bad_alloc.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace kel {

class ByteRoom {
 public:
  ByteRoom() = default;
  ByteRoom(ByteRoom&& other) noexcept { swap(other); }
  ByteRoom& operator=(ByteRoom&& other) noexcept {
    ByteRoom(std::move(other)).swap(*this);
    return *this;
  }

  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char& operator[](std::size_t at) { return bytes_[at]; }
  char operator[](std::size_t at) const { return bytes_[at]; }
  // The first size bytes, as they stand.
  std::string_view View(std::size_t size) const { return {bytes_.get(), size}; }

  // Makes the room size bytes: the bytes it held are kept, up to size; new ones are not set.
  void Resize(std::size_t size) {
    if (size > capacity_) {
      // Doubled at least, as a string grows, so that a room grown step by step (a mailbox file
      // read chunk by chunk) copies its bytes a few times only.
      const std::size_t room = std::max(size, 2 * capacity_);
      std::unique_ptr<char[]> grown(new char[room]);  // not value-initialized: no fill
      if (size_ != 0) std::memcpy(grown.get(), bytes_.get(), size_);
      bytes_ = std::move(grown);
      capacity_ = room;
    }
    size_ = size;
  }
  // Makes the room the bytes of text (which lie outside the room), and at least size bytes in all.
  void Assign(std::string_view text, std::size_t size) {
    size_ = 0;
    Resize(std::max(size, text.size()));
    if (!text.empty()) std::memcpy(bytes_.get(), text.data(), text.size());
  }
  std::size_t capacity() const { return capacity_; }
  // Gives the memory back.
  void Release() { ByteRoom().swap(*this); }
  void swap(ByteRoom& other) noexcept {
    bytes_.swap(other.bytes_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kel
