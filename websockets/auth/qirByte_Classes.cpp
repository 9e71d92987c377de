/*
 * Reads and writes share one Offset into Bytes. Reads check the bytes left before touching the
 * buffer, while writes cut it at Offset first, so writing after a Seek back drops the old tail.
 */
#include "websockets/auth/qirByte_Classes.h"

namespace qir {

namespace {
constexpr const char* kTooSmall = "The Buffer is too small!!!.";
}

void TqirByteArray::SetSize(size_t aValue) {
  Bytes.resize(aValue);
  // Keeps Offset within Bytes; past the end, the unsigned subtraction in Remaining() would wrap.
  if (Offset > aValue) Offset = aValue;
}

void TqirByteArray::Clear() {
  Bytes.clear();
  Offset = 0;
}

bool TqirByteArray::HasData(int64_t aSize) const {
  if (aSize < 0) return Remaining() > 0;
  return static_cast<uint64_t>(aSize) <= Remaining();
}

void TqirByteArray::ValidateRead(int64_t aSize) const {
  if (!HasData(aSize)) throw TqirByteArrayException(kTooSmall);
}

uint8_t TqirByteArray::PeekByte() const {
  ValidateRead(1);
  return Bytes[Offset];
}

uint8_t TqirByteArray::ReadByte() {
  ValidateRead(1);
  return Bytes[Offset++];
}

TBytes TqirByteArray::ReadBytes(int64_t aLength) {
  if (aLength <= 0) return {};
  ValidateRead(aLength);
  TBytes out(Bytes.begin() + static_cast<std::ptrdiff_t>(Offset),
             Bytes.begin() + static_cast<std::ptrdiff_t>(Offset + static_cast<size_t>(aLength)));
  Offset += static_cast<size_t>(aLength);
  return out;
}

TBytes TqirByteArray::ReadRemainingBytes() { return ReadBytes(static_cast<int64_t>(Remaining())); }

void TqirByteArray::Seek(size_t aOffset) { Offset = aOffset < Bytes.size() ? aOffset : Bytes.size(); }

void TqirByteArray::WriteByte(uint8_t aValue) {
  // Grows or truncates: {1, 2, 3} at Offset 1 becomes {1, aValue}.
  Bytes.resize(Offset + 1);
  Bytes[Offset++] = aValue;
}

void TqirByteArray::WriteBytes(ByteSpan aValue) {
  // Without this return, an empty write would still drop everything after Offset.
  if (aValue.empty()) return;
  Bytes.resize(Offset);
  Bytes.insert(Bytes.end(), aValue.begin(), aValue.end());
  Offset = Bytes.size();
}

void TqirByteArray::InsertBytes(ByteSpan aValue) {
  Bytes.insert(Bytes.begin(), aValue.begin(), aValue.end());
  // A non-empty write straight after this replaces the whole content, as it starts at 0.
  Offset = 0;
}

}  // namespace qir
