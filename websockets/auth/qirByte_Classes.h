// A byte cursor over a growable buffer: reads move Offset on and refuse to
// pass Size; writes append at Offset.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

class TqirByteArrayException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TqirByteArray {
 public:
  TqirByteArray() = default;
  explicit TqirByteArray(ByteSpan aBytes) : Bytes(aBytes.begin(), aBytes.end()) {}

  size_t GetSize() const { return Bytes.size(); }
  void SetSize(size_t aValue);
  size_t Remaining() const { return Bytes.size() - Offset; }
  void Clear();

  // aSize < 0: whether any byte is left; else whether aSize bytes are left.
  bool HasData(int64_t aSize = -1) const;
  // Throws "The Buffer is too small!!!." when HasData(aSize) is false.
  void ValidateRead(int64_t aSize) const;

  uint8_t PeekByte() const;
  uint8_t ReadByte();
  TBytes ReadBytes(int64_t aLength);
  TBytes ReadRemainingBytes();
  void Seek(size_t aOffset);

  void WriteByte(uint8_t aValue);
  void WriteBytes(ByteSpan aValue);
  void InsertBytes(ByteSpan aValue);

  TBytes Bytes;
  size_t Offset = 0;
};

}  // namespace qir
