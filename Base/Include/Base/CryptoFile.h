#pragma once
// Reading files stored with AES-256 in counter mode: no header, no stored IV,
// ciphertext exactly as long as the plain data. Byte k lies in block k / 16,
// whose counter block is the IV plus that index (128-bit big endian), so any
// position can be read without decrypting what comes before it. Callers
// supply the key and IV as hexadecimal texts; nothing of them is stored here.
// A CryptoFile or CryptoTransform belongs to one thread at a time.
#include <cstdint>
#include <memory>

#include "Base/Container/Array.h"
#include "Base/File.h"
#include "Base/String.h"
#include "Platform/OpenSsl.h"

// The AES block, and the width of the counter block.
inline constexpr int CryptoBlockSize = 16;

class CryptoTransform {
public:
    Array<uint8_t> Key;
    Array<uint8_t> Iv;
    // Null while the transform is inactive; an inactive transform produces
    // nothing.
    Platform::CipherContextPtr Context;

    // Positioned at blockIndex: the counter starts at the IV plus blockIndex.
    // Only a 32-byte key and a 16-byte IV make an active transform.
    CryptoTransform(const char* keyHex, const char* ivHex, uint64_t blockIndex);
    CryptoTransform(const CryptoTransform&) = delete;
    CryptoTransform& operator=(const CryptoTransform&) = delete;
    // Takes over key, IV and context; the source is left inactive and empty.
    CryptoTransform& operator=(CryptoTransform&& other) noexcept;

    bool Active() const { return Context != nullptr; }

    // Encrypts or decrypts n bytes (the same operation in counter mode); in
    // and out may be the same buffer. The bytes produced, 0 on failure.
    uint64_t Update(const uint8_t* in, uint8_t* out, uint64_t n);
    int Final(uint8_t* out);

    // out = iv + add as 128-bit big-endian numbers; false unless both arrays
    // hold 16 bytes.
    static bool AddToCounter(const Array<uint8_t>& iv, uint64_t add, Array<uint8_t>& out);
};

namespace Korvan {

// A read-only File that hands out the decrypted bytes.
class CryptoFile : public File {
public:
    uint8_t Block[CryptoBlockSize] = {};
    String KeyHex;
    String IvHex;
    CryptoTransform Transform;
    // Decrypted bytes at the front of Block not yet handed out.
    int64_t Buffered = 0;

    CryptoFile(const String& path, const String& keyHex, const String& ivHex);
    ~CryptoFile() override;

    int64_t Tell() override;
    size_t Write(const void* data, size_t size, size_t count) override;
    size_t Read(void* data, size_t size, size_t count) override;
    // origin 2 counts a positive offset back from the end.
    bool Seek(int64_t offset, int origin) override;
};

}  // namespace Korvan
