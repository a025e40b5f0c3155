/*
 * Reads files enciphered with AES-256 in counter mode, where applying the keystream both encrypts
 * and decrypts. CryptoTransform holds the decoded key, the starting counter (the IV plus a block
 * index) and an OpenSSL cipher context; a malformed key or IV leaves it without a context, and
 * Update and Final then return nothing. CryptoFile reads raw bytes through File and deciphers
 * whole blocks in the caller's buffer. Deciphered bytes from a partly used block are kept in
 * Block, counted by Buffered, so that the counter stays aligned with the file position. Seek
 * rebuilds the transform for the target block from the kept hex strings, and writing is refused.
 */
#include "Base/CryptoFile.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "Base/Encoders.h"
#include "Base/Log.h"

namespace {

constexpr int kAesKeySize = 32;

// Cleanses the whole allocated capacity, not only the used count.
void Wipe(Array<uint8_t>& bytes)
{
    if (bytes.Items && bytes.Capacity > 0) OPENSSL_cleanse(bytes.Items, bytes.Capacity);
}

}  // namespace

CryptoTransform::CryptoTransform(const char* keyHex, const char* ivHex, uint64_t blockIndex) : Context(nullptr)
{
    if (!keyHex) keyHex = "";
    if (!ivHex) ivHex = "";
    // Two hex digits make one byte. A missing or empty IV leaves the transform inactive without a
    // log line.
    int ivLength = static_cast<int>(strlen(ivHex) / 2);
    if (ivLength != CryptoBlockSize) {
        if (ivLength != 0) Log("ERROR: IV for crypto transform must be 16 bytes, given length is %d\n", ivLength);
        return;
    }
    int keyLength = static_cast<int>(strlen(keyHex) / 2);
    // AES-256 reads 32 key bytes whatever it is given.
    if (keyLength != kAesKeySize) {
        Log("ERROR: key for crypto transform must be 32 bytes, given length is %d\n", keyLength);
        return;
    }
    uint8_t* key = Key.AddN(static_cast<uint32_t>(keyLength), true);
    // The key itself never goes to the log.
    if (!key || HexDecode(keyHex, key, keyLength) != keyLength) {
        Log("ERROR: failed to decode given key hex string\n");
        return;
    }
    uint8_t* iv = Iv.AddN(CryptoBlockSize, true);
    if (!iv || HexDecode(ivHex, iv, CryptoBlockSize) != CryptoBlockSize) {
        Log("ERROR: failed to decode given IV hex string %s\n", ivHex);
        return;
    }
    // The IV is read as a 128-bit big-endian counter split into two halves, and blockIndex is
    // added with carry: a low half of 0xFFFFFFFFFFFFFFFF plus 1 becomes 0 and raises the high half
    // by one. The context therefore starts at the keystream of block blockIndex.
    uint64_t high = 0;
    uint64_t low = 0;
    for (int i = 0; i < 8; ++i) {
        high = (high << 8) | iv[i];
        low = (low << 8) | iv[8 + i];
    }
    uint64_t sum = low + blockIndex;
    if (sum < low) ++high;
    // Writes the sum back into Iv, big-endian.
    for (int i = 7; i >= 0; --i) {
        iv[i] = static_cast<uint8_t>(high);
        iv[8 + i] = static_cast<uint8_t>(sum);
        high >>= 8;
        sum >>= 8;
    }
    Platform::CipherContextPtr context(EVP_CIPHER_CTX_new());
    if (!context) {
        Log("ERROR: failed to create cipher context\n");
        return;
    }
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key, iv) != 1) {
        Log("ERROR: failed to init cipher context\n");
        return;
    }
    // The context is kept only after every step has succeeded, so any failure leaves the transform
    // inactive.
    Context = std::move(context);
}

// Wipes the key this object held before taking the other's, then leaves the source inactive with a
// wiped, empty key.
CryptoTransform& CryptoTransform::operator=(CryptoTransform&& other) noexcept
{
    if (this == &other) return *this;
    Wipe(Key);
    Key = std::move(other.Key);
    Iv = std::move(other.Iv);
    Context = std::move(other.Context);
    // The source keeps what this one had through the swaps: empty it.
    Wipe(other.Key);
    other.Key = Array<uint8_t>();
    other.Iv = Array<uint8_t>();
    other.Context.reset();
    return *this;
}

// Feeds at most INT_MAX bytes per call because OpenSSL takes an int length; in and out may be the
// same buffer. Returns the count produced, or 0 when any call fails, even after earlier chunks
// were processed.
uint64_t CryptoTransform::Update(const uint8_t* in, uint8_t* out, uint64_t n)
{
    if (!Context || n == 0) return 0;
    uint64_t total = 0;
    while (total < n) {
        uint64_t left = n - total;
        int chunk = left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        int produced = 0;
        if (EVP_EncryptUpdate(Context.get(), out + total, &produced, in + total, chunk) != 1) return 0;
        total += static_cast<uint64_t>(produced);
        if (produced != chunk) break;
    }
    return total;
}

// Returns the bytes EVP_EncryptFinal_ex writes, or 0 when inactive or failing.
int CryptoTransform::Final(uint8_t* out)
{
    if (!Context) return 0;
    int produced = 0;
    if (EVP_EncryptFinal_ex(Context.get(), out, &produced) != 1) return 0;
    return produced;
}

// Writes iv plus add into out as a 128-bit big-endian counter, so ...00FF plus 1 gives ...0100;
// returns false unless both arrays hold exactly one block.
bool CryptoTransform::AddToCounter(const Array<uint8_t>& iv, uint64_t add, Array<uint8_t>& out)
{
    // Through the checked element access, so a short array logs its bad index.
    uint64_t high = 0;
    uint64_t low = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        high = (high << 8) | iv[i];
        low = (low << 8) | iv[8 + i];
    }
    constexpr uint32_t blockSize = CryptoBlockSize;
    bool ok = iv.Count() == blockSize && out.Count() == blockSize;
    if (!ok) return false;
    uint64_t sum = low + add;
    if (sum < low) ++high;
    for (int i = 7; i >= 0; --i) {
        out[static_cast<uint32_t>(i)] = static_cast<uint8_t>(high);
        out[static_cast<uint32_t>(8 + i)] = static_cast<uint8_t>(sum);
        high >>= 8;
        sum >>= 8;
    }
    return true;
}

namespace Korvan {

// The transform starts at block 0; the hex strings are kept so that Seek can build a new
// transform.
CryptoFile::CryptoFile(const String& path, const String& keyHex, const String& ivHex)
    : File(path, FileMode::Read), KeyHex(keyHex), IvHex(ivHex), Transform(keyHex.CStr(), ivHex.CStr(), 0)
{ }

CryptoFile::~CryptoFile()
{
    // Deciphered bytes, the key text and the key bytes are all wiped on destruction.
    OPENSSL_cleanse(Block, sizeof(Block));
    if (KeyHex.Data && KeyHex.Capacity > 0) OPENSSL_cleanse(KeyHex.Data, KeyHex.Capacity);
    Wipe(Transform.Key);
}

int64_t CryptoFile::Tell()
{
    // The stream stands Buffered bytes past what has been handed out, so those bytes are
    // subtracted.
    return File::Tell() - Buffered;
}

size_t CryptoFile::Write(const void*, size_t, size_t)
{
    Log("ERROR: CryptoFile is currently read only!\n");
    return 0;
}

// Hands out buffered bytes first, then reads raw bytes into the caller's buffer and deciphers
// whole blocks there. A trailing part block is completed from the file in Block. For example, with
// nothing buffered and 20 bytes wanted, it reads 20, deciphers 16, reads 12 more, returns 4 of
// that block and keeps 12, so Tell reports 32 - 12 = 20. Only whole items are counted.
size_t CryptoFile::Read(void* data, size_t size, size_t count)
{
    if (size == 0 || count == 0) return 0;
    uint8_t* out = static_cast<uint8_t*>(data);
    uint64_t wanted = static_cast<uint64_t>(size) * count;
    uint64_t done = 0;

    uint64_t handed = static_cast<uint64_t>(Buffered) < wanted ? static_cast<uint64_t>(Buffered) : wanted;
    if (handed > 0) {
        memcpy(out, Block, handed);
        // Moves the bytes still buffered to the front.
        memmove(Block, Block + handed, sizeof(Block) - handed);
        Buffered -= static_cast<int64_t>(handed);
        done = handed;
        wanted -= handed;
    }
    // Stops here when there is no file to read or the buffer already satisfied the request.
    if (!Handle || wanted == 0) return done / size;

    uint8_t* raw = out + done;
    uint64_t got = File::Read(raw, 1, wanted);
    uint64_t whole = got - got % CryptoBlockSize;
    uint64_t decrypted = Transform.Update(raw, raw, whole);
    done += decrypted;
    uint64_t rest = got % CryptoBlockSize;
    // Only decrypted bytes count: an inactive or failing transform hands out
    // nothing after them, never the cipher text.
    if (rest == 0 || decrypted < whole) return done / size;

    uint8_t* tail = raw + whole;
    // At end of file nothing completes the block, and counter mode can decipher the part block
    // alone.
    if (Eof) {
        done += Transform.Update(tail, tail, rest);
        done += static_cast<uint64_t>(Transform.Final(tail + rest));
        return done / size;
    }
    // Decrypt the rest together with the bytes that complete its block, so
    // that the counter keeps matching the file position.
    memcpy(Block, tail, rest);
    uint64_t more = File::Read(Block + rest, 1, CryptoBlockSize - rest);
    uint64_t clear = Transform.Update(Block, Block, rest + more);
    if (clear == 0) clear = static_cast<uint64_t>(Transform.Final(Block));
    // When the transform fails, the block is wiped and nothing is kept or counted.
    if (clear < rest + more) {
        OPENSSL_cleanse(Block, sizeof(Block));
        Buffered = 0;
        return done / size;
    }
    memcpy(tail, Block, rest);
    memmove(Block, Block + rest, more);
    Buffered = static_cast<int64_t>(more);
    done += rest;
    return done / size;
}

// Moves the file to the start of the target's block and rebuilds the transform for that block
// index. When the target falls inside a block, the whole block is deciphered and the bytes from
// the target on are buffered. For example, target 37 seeks to 32 with index 2, reads 16 and
// buffers 11, so Tell reports 48 - 11 = 37.
bool CryptoFile::Seek(int64_t offset, int origin)
{
    int64_t target;
    if (origin == 1) {
        target = Tell() + offset;
    } else if (origin == 2) {
        target = Size() - offset;
    } else {
        target = offset;
    }
    if (!Handle || target < 0 || target > Size()) return false;
    int64_t c = target % CryptoBlockSize;
    if (!File::Seek(target - c, 0)) return false;
    // The move assignment wipes the old key.
    Transform = CryptoTransform(KeyHex.CStr(), IvHex.CStr(), static_cast<uint64_t>((target - c) / CryptoBlockSize));
    Buffered = 0;
    if (c == 0) return true;
    uint64_t got = File::Read(Block, 1, CryptoBlockSize);
    uint64_t clear = Transform.Update(Block, Block, got);
    if (clear == 0) clear = static_cast<uint64_t>(Transform.Final(Block));
    if (clear < got) {
        // Nothing decrypted to buffer: stand at the target itself.
        OPENSSL_cleanse(Block, sizeof(Block));
        return File::Seek(target, 0);
    }
    // At a short last block fewer than 16 - c bytes follow the target.
    int64_t left = static_cast<int64_t>(got) - c;
    // Prevents a negative length when the block read was shorter than the offset within it.
    if (left < 0) left = 0;
    memmove(Block, Block + c, static_cast<size_t>(left));
    Buffered = left;
    return true;
}

}  // namespace Korvan
