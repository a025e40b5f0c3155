// Times collecting big listings: the S3 keys of a bucket listing and the item links of a
// file-service listing, each parsed from a text built here (parsing included), with the log
// written to a file as the launcher does. Prints the best of five runs of each.
// usage: ListingBench [KEYS]   (default 100000; the item links are timed at the same count)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "Base/Log.h"
#include "Server/ListFolderTask.h"
#include "fileservice/FmsClient.h"
#include "fileservice/XmlReading.h"

namespace {

constexpr int Runs = 5;

// Builds one Contents entry per key, spread over 97 session folders by i % 97; key 200, for
// example, becomes sessions/6/data/file-00000200.bin with Size 200.
std::string S3Listing(uint32_t keys)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>b</Name>"
                      "<IsTruncated>false</IsTruncated>";
    char line[160];
    for (uint32_t i = 0; i < keys; ++i) {
        snprintf(line, sizeof(line), "<Contents><Key>sessions/%u/data/file-%08u.bin</Key><Size>%u</Size></Contents>",
            i % 97, i, i);
        xml += line;
    }
    return xml + "</ListBucketResult>";
}

// Each link's outer ItemID is offset by 1000000 from its inner ItemID; for i = 5 they are 1000005
// and 5. Lines end in CRLF.
std::string ItemListing(uint32_t links)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ArrayOfItemLink>\r\n";
    char line[512];
    for (uint32_t i = 0; i < links; ++i) {
        snprintf(line, sizeof(line),
            "<ItemLink><ItemID>%u</ItemID><ItemDATA><ItemID>%u</ItemID><UserID>7</UserID>"
            "<Name>file-%08u.bin</Name><Type>File</Type><Size>%u</Size>"
            "<LastModified>2023-09-26T12:00:00.000Z</LastModified><ContentMD5></ContentMD5></ItemDATA>"
            "<UserID>8</UserID><VirtualPath>Sessions/1/file-%08u.bin</VirtualPath>"
            "<AccessRights>All</AccessRights><RequiresPassword>false</RequiresPassword>"
            "<NumSubDirectories>0</NumSubDirectories></ItemLink>\r\n",
            i + 1000000, i, i, i, i);
        xml += line;
    }
    return xml + "</ArrayOfItemLink>";
}

// Calls work Runs times and keeps the shortest wall time; the 1e9 start value is replaced by any
// real run.
template <class Work>
double BestSeconds(Work work)
{
    double best = 1e9;
    for (int run = 0; run < Runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        work();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best) best = seconds;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    // A non-numeric argument parses as 0, which builds empty listings; both counts then match and
    // the exit code is 0.
    uint32_t count = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 100000;
    char folder[] = "/tmp/listing-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable char array rather
    // than a pointer to a string literal.
    if (!mkdtemp(folder)) return 1;
    std::string logPath = std::string(folder) + "/bench.log";
    // The log is opened before any timing, so whatever logging the collectors do falls inside the
    // timed runs, as it would in the launcher.
    OpenLog(logPath.c_str());

    std::string s3 = S3Listing(count);
    uint32_t keys = 0;
    // collected is rebuilt on every run, so each run pays for its own array; keys keeps the count
    // from the last run.
    double keySeconds = BestSeconds([&] {
        Array<String> collected;
        Korvan::CollectListingKeys(s3.c_str(), collected);
        keys = collected.Count();
    });

    std::string items = ItemListing(count);
    uint32_t links = 0;
    double linkSeconds = BestSeconds([&] {
        Array<ItemLink> collected = CollectItemLinks(items.c_str());
        links = collected.Count();
    });

    // Times the XML reading alone on the same text, so the report can show how much of linkSeconds
    // the reading takes.
    double parseSeconds = BestSeconds([&] { Korvan::ReadXml(items.c_str(), items.size(), Korvan::XmlReading {}); });

    // The log is closed and bench.log removed first, since rmdir only removes an empty folder.
    CloseLog();
    unlink(logPath.c_str());
    rmdir(folder);
    printf("S3 listing of %u keys: %u collected in %.3f s (best of %d; goal well under 1 s)\n", count, keys, keySeconds,
        Runs);
    printf("file-service listing of %u item links: %u collected in %.3f s, %.3f s of it reading the XML "
           "(best of %d)\n",
        count, links, linkSeconds, parseSeconds, Runs);
    // Exits with 0 only when both collectors returned exactly count entries.
    return keys == count && links == count ? 0 : 1;
}
