/*
 * Tests CryptoFile, which reads an AES-256-CTR encrypted file back as plaintext with item-counted
 * reads, Tell and Seek, and CryptoTransform, which holds the key, the IV and the counter
 * arithmetic. It also tests the write-back and release done by MemoryMappedFile's FlushAndClose.
 * The fixture fills 5007 pseudo-random bytes and Encrypt writes them out and encrypts them with
 * the openssl binary for a given IV; each test then reads the result through CryptoFile and
 * compares. LogOf runs an action with the log sent to a fresh file and returns its text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "Base/CryptoFile.h"
#include "Base/Log.h"
#include "Base/MemoryMappedFile.h"
#include "Platform/Process.h"
#include "Support/Peers.h"

namespace fs = std::filesystem;

// The encrypted files are made by the openssl tool, so reading them checks our
// counter arithmetic against another implementation of AES-256-CTR.
namespace {

// 64 hex digits, the 32-byte key the transform requires; every encryption and decryption here uses
// it.
const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

using TestPeers::ReadFile;
using TestPeers::WriteFile;

class CryptoFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder_.Path().empty());
        // A fixed seed gives the same data on every run; 5007 bytes are 312 whole blocks of 16
        // plus 15, so the last block is short.
        std::mt19937 random(7);
        plain_.resize(5007);
        for (char& c : plain_) c = static_cast<char>(random());
    }
    void TearDown() override { CloseLog(); }

    // Runs openssl with the key and the given IV, waits without a time limit and expects exit code
    // 0; the IV is part of the output name, so each IV gets its own file.
    std::string Encrypt(const std::string& iv)
    {
        WriteFile(dir_ + "plain.bin", plain_);
        std::string out = dir_ + "data." + iv + ".enc";
        auto process = Platform::Process::Start(
            {"/usr/bin/openssl", "enc", "-aes-256-ctr", "-K", kKey, "-iv", iv, "-in", dir_ + "plain.bin", "-out", out});
        int code = -1;
        EXPECT_TRUE(process && process->Wait(-1) && process->GetExitCode(code));
        EXPECT_EQ(code, 0);
        return out;
    }

    std::string LogOf(const std::function<void()>& action)
    {
        // The old log is removed and the log closed before reading, so the text holds only what
        // the action logged.
        std::string log = dir_ + "log.txt";
        fs::remove(log);
        OpenLog(log.c_str());
        action();
        CloseLog();
        return ReadFile(log);
    }

    TestPeers::TempFolder folder_;
    // Built from folder_, which must be declared before it.
    std::string dir_ = folder_.Path() + "/";
    std::string plain_;
};

}  // namespace

TEST_F(CryptoFileTest, ReadsPlainDataInAnyPieces)
{
    // The second IV carries out of its low half after one block.
    for (const char* iv : {"f0e0d0c0b0a090807060504030201000", "0000000000000001ffffffffffffffff"}) {
        std::string path = Encrypt(iv);
        Korvan::CryptoFile file(String(path.c_str()), String(kKey), String(iv));
        ASSERT_NE(file.Handle, nullptr);
        std::string got;
        // The sizes straddle the 16-byte blocks: 1 then 15 end exactly at 16, 17 crosses a
        // boundary, and 1000 spans many blocks.
        const size_t sizes[] = {1, 15, 16, 17, 1000, 3};
        for (size_t i = 0; got.size() < plain_.size(); ++i) {
            std::vector<char> piece(sizes[i % 6]);
            size_t n = file.Read(piece.data(), 1, piece.size());
            ASSERT_GT(n, 0u) << got.size();
            got.append(piece.data(), n);
            EXPECT_EQ(file.Tell(), static_cast<int64_t>(got.size()));
        }
        EXPECT_EQ(got, plain_) << iv;
        char more;
        // At the end a read returns no items.
        EXPECT_EQ(file.Read(&more, 1, 1), 0u);
    }
}

TEST_F(CryptoFileTest, ReadCountsWholeItems)
{
    const char* iv = "f0e0d0c0b0a090807060504030201000";
    Korvan::CryptoFile file(String(Encrypt(iv).c_str()), String(kKey), String(iv));
    char items[12];
    // Read counts items, here 3 items of 4 bytes.
    EXPECT_EQ(file.Read(items, 4, 3), 3u);
    EXPECT_EQ(std::string(items, 12), plain_.substr(0, 12));
    // Origin 2 counts back from the end, so this lands 5 bytes before it.
    ASSERT_TRUE(file.Seek(5, 2));
    char tail[8];
    EXPECT_EQ(file.Read(tail, 4, 2), 1u);  // 5 bytes left: one whole item
    EXPECT_EQ(std::string(tail, 5), plain_.substr(plain_.size() - 5));
}

TEST_F(CryptoFileTest, SeeksToAnyByte)
{
    const char* iv = "0000000000000000fffffffffffffffe";
    Korvan::CryptoFile file(String(Encrypt(iv).c_str()), String(kKey), String(iv));
    int64_t size = static_cast<int64_t>(plain_.size());

    // Origin 0 is the start; 37 is 5 bytes into the block at 32, so 48 - 37 = 11 decrypted bytes
    // are buffered. With this IV the low half of the counter wraps at block 2, the block read
    // here.
    ASSERT_TRUE(file.Seek(37, 0));
    EXPECT_EQ(file.Tell(), 37);
    EXPECT_EQ(file.Buffered, 11);
    char c;
    ASSERT_EQ(file.Read(&c, 1, 1), 1u);
    EXPECT_EQ(c, plain_[37]);

    // Origin 1 is relative: one byte was read at 37, so 38 + 100 = 138.
    ASSERT_TRUE(file.Seek(100, 1));
    EXPECT_EQ(file.Tell(), 138);
    char run[40];
    ASSERT_EQ(file.Read(run, 1, 40), 40u);
    EXPECT_EQ(std::string(run, 40), plain_.substr(138, 40));

    // 16 before the end is 4991, so only 16 of the 32 asked bytes come back.
    ASSERT_TRUE(file.Seek(16, 2));
    char last[32];
    EXPECT_EQ(file.Read(last, 1, 32), 16u);
    EXPECT_EQ(std::string(last, 16), plain_.substr(plain_.size() - 16));

    // Inside the short last block fewer bytes follow than a block holds.
    ASSERT_TRUE(file.Seek(5000, 0));
    // 5000 lies in the block starting at 4992 and the file ends at 5007, leaving 7.
    EXPECT_EQ(file.Buffered, 7);
    EXPECT_EQ(file.Read(last, 1, 32), 7u);
    EXPECT_EQ(std::string(last, 7), plain_.substr(5000));

    ASSERT_TRUE(file.Seek(0, 2));
    EXPECT_EQ(file.Tell(), size);
    EXPECT_EQ(file.Read(&c, 1, 1), 0u);

    // Positions past either end are refused, and a later seek to the start still reads the first
    // byte.
    EXPECT_FALSE(file.Seek(size + 1, 0));
    EXPECT_FALSE(file.Seek(-1, 0));
    EXPECT_FALSE(file.Seek(size + 1, 2));
    ASSERT_TRUE(file.Seek(0, 0));
    ASSERT_EQ(file.Read(&c, 1, 1), 1u);
    EXPECT_EQ(c, plain_[0]);
}

TEST_F(CryptoFileTest, WritingIsRefused)
{
    const char* iv = "f0e0d0c0b0a090807060504030201000";
    std::string path = Encrypt(iv);
    std::string before = ReadFile(path);
    std::string log = LogOf([&] {
        Korvan::CryptoFile file(String(path.c_str()), String(kKey), String(iv));
        // Write returns 0 items and the file bytes stay as they were.
        EXPECT_EQ(file.Write("abc", 1, 3), 0u);
    });
    EXPECT_NE(log.find("ERROR: CryptoFile is currently read only!\n"), std::string::npos);
    EXPECT_EQ(ReadFile(path), before);
}

TEST_F(CryptoFileTest, BadKeysAndIvsGiveInactiveTransforms)
{
    struct Case {
        const char* key;
        const char* iv;
        const char* line;
    };
    std::string oddKey = std::string(kKey) + "a";
    // An IV of 30 hex digits gives 15 bytes; 33 digits cannot be decoded; an 8-digit key gives 4
    // bytes; an odd-length key cannot be decoded; the last case must log no ERROR line.
    const Case cases[] = {
        {kKey, "000102030405060708090a0b0c0d0e",
            "ERROR: IV for crypto transform must be 16 bytes, given length is 15\n"},
        {kKey, "000102030405060708090a0b0c0d0e0f0", "ERROR: failed to decode given IV hex string"},
        {"00010203", "000102030405060708090a0b0c0d0e0f",
            "ERROR: key for crypto transform must be 32 bytes, given length is 4\n"},
        {oddKey.c_str(), "000102030405060708090a0b0c0d0e0f", "ERROR: failed to decode given key hex string\n"},
        {kKey, "", nullptr},
    };
    for (const Case& c : cases) {
        std::string log = LogOf([&] {
            CryptoTransform transform(c.key, c.iv, 0);
            EXPECT_FALSE(transform.Active()) << c.iv;
            uint8_t bytes[4] = {1, 2, 3, 4};
            // An inactive transform processes nothing: Update and Final both return 0.
            EXPECT_EQ(transform.Update(bytes, bytes, 4), 0u);
            EXPECT_EQ(transform.Final(bytes), 0);
        });
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        }
        // The key never reaches the log.
        EXPECT_EQ(log.find("101112131415"), std::string::npos) << log;
    }
    // A file with an inactive transform counts no undecrypted bytes, in whole
    // blocks or not, before or after a seek into a block.
    std::string iv = "f0e0d0c0b0a090807060504030201000";
    // A key of two hex digits is too short, so the file's transform is inactive.
    Korvan::CryptoFile file(String(Encrypt(iv).c_str()), String("00"), String(iv.c_str()));
    char buffer[1000];
    for (size_t size : {64, 5, 11, 17, 1000}) EXPECT_EQ(file.Read(buffer, 1, size), 0u) << size;
    ASSERT_TRUE(file.Seek(37, 0));
    EXPECT_EQ(file.Tell(), 37);
    for (size_t size : {1, 16, 1000}) EXPECT_EQ(file.Read(buffer, 1, size), 0u) << size;
}

TEST_F(CryptoFileTest, CounterArithmetic)
{
    // All ones plus one wraps through both halves to zero.
    CryptoTransform wrapped(kKey, "ffffffffffffffffffffffffffffffff", 1);
    // The third argument is added to the counter held in Iv, as the all-zero result shows.
    ASSERT_TRUE(wrapped.Active());
    ASSERT_EQ(wrapped.Iv.Count(), 16u);
    for (uint8_t b : wrapped.Iv) EXPECT_EQ(b, 0);

    Array<uint8_t> iv;
    Array<uint8_t> out;
    uint8_t* in = iv.AddN(16, true);
    out.AddN(16, true);
    in[7] = 0x01;
    in[15] = 0xFF;
    // Worked example: the low half is 0x00..00FF, and 0xFF + 0xFFFFFFFFFFFFFF01 is exactly 2^64,
    // so the low eight bytes become zero and the carry raises byte 7, the lowest byte of the high
    // half, from 1 to 2.
    ASSERT_TRUE(CryptoTransform::AddToCounter(iv, 0xFFFFFFFFFFFFFF01ull, out));
    EXPECT_EQ(out[7], 0x02);
    EXPECT_EQ(out[15], 0x00);
    EXPECT_EQ(out[14], 0x00);
    EXPECT_EQ(out[8], 0x00);

    Array<uint8_t> shortArray;
    shortArray.AddN(8, true);
    // An 8-byte counter is refused; the out-of-bounds line shows the access at index 8 went
    // through Array's bounds check.
    std::string log = LogOf([&] { EXPECT_FALSE(CryptoTransform::AddToCounter(shortArray, 1, out)); });
    EXPECT_NE(log.find("Access out of bounds: 8 / 8"), std::string::npos) << log;
}

TEST_F(CryptoFileTest, MoveLeavesSourceEmpty)
{
    CryptoTransform a(kKey, "f0e0d0c0b0a090807060504030201000", 0);
    CryptoTransform b("", "", 0);
    // Move assignment hands over the 32-byte key and leaves the source with empty key and IV, and
    // inactive.
    b = std::move(a);
    EXPECT_TRUE(b.Active());
    EXPECT_FALSE(a.Active());
    EXPECT_EQ(a.Key.Count(), 0u);
    EXPECT_EQ(a.Iv.Count(), 0u);
    EXPECT_EQ(b.Key.Count(), 32u);
}

TEST(MemoryMappedFileTest, FlushAndCloseWriteBackAndRelease)
{
    std::string path = (fs::temp_directory_path() / "mapped.XXXXXX").string();
    // mkstemp replaces the X's with a unique name and opens the file; ftruncate sizes it to 4096
    // so the whole mapping is backed.
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    MemoryMappedFile mapped;
    mapped.FileHandle = fd;
    mapped.Size = 4096;
    // The fields are set by hand over a shared mapping, so what FlushAndClose writes back reaches
    // the file.
    mapped.View = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped.View, MAP_FAILED);
    memcpy(mapped.View, "mapped bytes", 12);
    mapped.FlushAndClose();
    // FlushAndClose resets View, Size and FileHandle, and the copied bytes are found in the file
    // afterwards.
    EXPECT_EQ(mapped.View, nullptr);
    EXPECT_EQ(mapped.Size, 0);
    EXPECT_EQ(mapped.FileHandle, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor is closed
    EXPECT_EQ(ReadFile(path).substr(0, 12), "mapped bytes");
    mapped.Close();  // closing twice is harmless
    fs::remove(path);
}
