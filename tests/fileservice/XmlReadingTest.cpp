/*
 * Checks ReadXml and ReadXmlFile, which read XML piece by piece, against a whole mxml parse of the
 * same text. An XmlReading names an Element whose copies are handed one at a time to Each with
 * Data, and a Leading count of nodes to keep. The result is an owning XmlTree that is null when
 * the text is refused. The tests demand that a read accepts what the whole parse accepts and
 * yields the same elements and nodes. A read must refuse, logging one line, once open elements,
 * attributes of one element or nodes kept at once pass their bounds. Each may end a read early,
 * and files are read from their current position.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Support/LogCapture.h"
#include "fileservice/XmlReading.h"

using Korvan::ReadXml;
using Korvan::XmlReading;
using Korvan::XmlTree;

namespace {

// Loads the text in one go with opaque text nodes, the same form the streamed results are compared
// against.
XmlTree WholeParse(const std::string& text)
{
    return XmlTree(mxmlLoadString(nullptr, text.c_str(), MXML_OPAQUE_CALLBACK));
}

// An element with everything below it, as text.
std::string Saved(mxml_node_t* node)
{
    // mxmlSaveAllocString returns allocated text or null, so the text is freed here and null
    // becomes an empty string.
    char* text = mxmlSaveAllocString(node, MXML_NO_CALLBACK);
    std::string saved = text ? text : "";
    free(text);
    return saved;
}

// Fits the Each signature: saves each delivered element as text and returns true so the read goes
// on.
bool SaveEach(mxml_node_t* element, void* data)
{
    static_cast<std::vector<std::string>*>(data)->push_back(Saved(element));
    return true;
}

// A node as the walks below compare it.
std::string Describe(mxml_node_t* node)
{
    // Prefixes element names with "<" and text with a quote, so an element and a text of the same
    // word compare unequal.
    if (mxmlGetType(node) == MXML_ELEMENT) return std::string("<") + mxmlGetElement(node);
    const char* text = mxmlGetOpaque(node);
    return std::string("\"") + (text ? text : "");
}

// Collects at most `most` nodes, the tree itself first, in the order mxmlWalkNext gives when
// descending below tree.
std::vector<std::string> Walk(mxml_node_t* tree, size_t most)
{
    std::vector<std::string> nodes;
    for (mxml_node_t* node = tree; node && nodes.size() < most; node = mxmlWalkNext(node, tree, MXML_DESCEND))
        nodes.push_back(Describe(node));
    return nodes;
}

std::string Repeat(const std::string& piece, size_t times)
{
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// An element with that many attributes of distinct names.
std::string Tag(int attributes)
{
    std::string tag = "<r";
    for (int i = 0; i < attributes; ++i) tag += " a" + std::to_string(i) + "=\"v\"";
    return tag + "/>";
}

// Covers texts a whole parse accepts or refuses. Among them are nested and repeated Key elements,
// comments and CDATA inside keys, a document that is one Key, a DOCTYPE, an unclosed element, two
// top elements, markup before or after the top element, and empty or markup-free text.
const char* const Documents[] = {
    "<r><Key>a</Key><x/><Key>b</Key></r>",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3\"><Name>b</Name>\n"
    "<Contents><Key>a/</Key></Contents><Contents><Key>c &amp; d.bin</Key><Size>3</Size></Contents>"
    "</ListBucketResult>",
    "<r><Key>a<Key>b</Key>c</Key><Key><Key>d</Key></Key></r>",
    "<r><Key><!-- note -->a</Key><Key><![CDATA[x]]></Key><Key/><Key> </Key></r>",
    "<Key>the whole document</Key>",
    "<!DOCTYPE r><r><Key>a</Key></r>",
    "<r><Key>a</r>",
    "<r><Key>a</Key></r><r/>",
    "<!-- first --><r><Key>a</Key></r>",
    "<?xml version=\"1.0\"?><!-- c --><Key>a</Key><Key>b</Key>text",
    "\n<r><Key>a</Key></r>",
    "",
    " ",
    "no markup",
};

}  // namespace

TEST(XmlReadingTest, ElementsArriveWholeAndInOrderAsAWholeParseFindsThem)
{
    for (const char* document : Documents) {
        SCOPED_TRACE(document);
        XmlTree whole = WholeParse(document);
        std::vector<std::string> expected;
        if (whole) {
            // The expected list holds every Key in document order, nested ones included, each
            // saved with everything below it.
            for (mxml_node_t* node = mxmlFindElement(whole.get(), whole.get(), "Key", nullptr, nullptr, MXML_DESCEND);
                 node; node = mxmlFindElement(node, whole.get(), "Key", nullptr, nullptr, MXML_DESCEND))
                expected.push_back(Saved(node));
        }
        std::vector<std::string> streamed;
        XmlTree read =
            ReadXml(document, strlen(document), XmlReading {.Element = "Key", .Each = SaveEach, .Data = &streamed});
        // The read must accept exactly what the whole parse accepts.
        EXPECT_EQ(read != nullptr, whole != nullptr);
        // A document that is not XML may hand over what came before its fault: only its refusal counts.
        if (whole) {
            EXPECT_EQ(streamed, expected);
        }
    }
}

TEST(XmlReadingTest, LeadingNodesAreTheFirstOfAWholeParse)
{
    for (const char* document : Documents) {
        SCOPED_TRACE(document);
        XmlTree whole = WholeParse(document);
        for (uint32_t leading : {0u, 1u, 4u, 7u, Korvan::XmlWholeDocument}) {
            XmlTree read = ReadXml(document, strlen(document), XmlReading {.Leading = leading});
            ASSERT_EQ(read != nullptr, whole != nullptr) << leading;
            if (!whole) continue;
            // Leading 0 still keeps the first node, hence 1. Any other count keeps that many nodes
            // of the whole parse's walk, and XmlWholeDocument is passed to Walk as it stands.
            size_t kept = leading == 0 ? 1 : leading;
            EXPECT_EQ(Walk(read.get(), SIZE_MAX), Walk(whole.get(), kept)) << leading;
        }
    }
    // A whole parse takes a top element that is never closed; a read refuses it as cut short.
    EXPECT_NE(WholeParse("<r><Key>a</Key>"), nullptr);
    // 15 is the full length of the text, so the read reaches the end without the closing tag of r.
    EXPECT_EQ(ReadXml("<r><Key>a</Key>", 15, XmlReading {}), nullptr);
    // The text ends at its length or at its first NUL byte, as a C string does.
    const char text[] = "<r>a</r><r>b</r>";
    // A length of 8 covers only the first <r>a</r>, so the second top element is never seen.
    EXPECT_NE(ReadXml(text, 8, XmlReading {}), nullptr);
    // 12 bytes are given, but the NUL after the eighth ends the text first.
    EXPECT_NE(ReadXml("<r>a</r>\0<r>", 12, XmlReading {}), nullptr);
    // The full text has two top elements and is refused.
    EXPECT_EQ(ReadXml(text, sizeof(text) - 1, XmlReading {}), nullptr);
}

TEST(XmlReadingTest, AnswersPastABoundAreRefused)
{
    struct Case {
        const char* Name;
        std::string Text;
        XmlReading Reading;
        const char* Refusal;  // null: read
    } cases[] = {
        {"256 elements open", Repeat("<a>", 256) + Repeat("</a>", 256), XmlReading {}, nullptr},
        {"257 elements open", Repeat("<a>", 257) + Repeat("</a>", 257), XmlReading {},
            "XML answer refused: more than 256 elements open at once\n"},
        {"an element never closed", Repeat("<a>", 3000000), XmlReading {},
            "XML answer refused: more than 256 elements open at once\n"},
        {"100 attributes", Tag(100), XmlReading {}, nullptr},
        {"5000 attributes", Tag(5000), XmlReading {}, "XML answer refused: more than 4096 attributes in one element\n"},
        {"a whole answer of 16384 nodes", "<r>" + Repeat("<a/>", 16383) + "</r>",
            XmlReading {.Leading = Korvan::XmlWholeDocument}, nullptr},
        {"a whole answer of 16385 nodes", "<r>" + Repeat("<a/>", 16384) + "</r>",
            XmlReading {.Leading = Korvan::XmlWholeDocument},
            "XML answer refused: more than 16384 nodes kept at once\n"},
        {"elements of 16000 nodes each", "<r>" + Repeat("<Key>" + Repeat("<a/>", 16000) + "</Key>", 3) + "</r>",
            XmlReading {.Element = "Key"}, nullptr},
        {"an element of 20000 nodes", "<r><Key>" + Repeat("<a/>", 20000) + "</Key></r>", XmlReading {.Element = "Key"},
            "XML answer refused: more than 16384 nodes kept at once\n"},
    };
    // Each read must be refused, with exactly one log line, only past its bound. 256 open elements
    // pass and 257 fail, and three million unclosed tags fail at that same bound. Nodes count over
    // the whole answer when it is kept whole, so 16384 pass and 16385 fail. With Element set, each
    // Key counts on its own, so three keys of 16001 nodes pass while one of 20001 fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        LogCapture log;
        XmlTree read = ReadXml(c.Text.c_str(), c.Text.size(), c.Reading);
        EXPECT_EQ(read == nullptr, c.Refusal != nullptr);
        EXPECT_EQ(log.Count("XML answer refused: "), c.Refusal ? 1u : 0u);
        if (c.Refusal) {
            EXPECT_TRUE(log.Contains(c.Refusal));
        }
    }
}

// Keys that hold '=' in numbers (base64 padding, key=value folders) are text, not attributes.
TEST(XmlReadingTest, ListingsWhoseKeysHoldManyEqualsSignsAreReadWhole)
{
    // Each of the 3000 keys holds five '=' and the last key holds 10000, far more than 4096 in
    // all. None is an attribute, so no refusal is logged and all 3001 keys match the whole parse.
    std::string listing = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3\">";
    for (int i = 0; i < 3000; ++i)
        listing += "<Contents><Key>year=2025/month=01/id=" + std::to_string(i) + "/c2lnbmF0dXJl==</Key></Contents>";
    listing += "<Contents><Key>" + Repeat("=", 10000) + "</Key></Contents></ListBucketResult>";

    XmlTree whole = WholeParse(listing);
    ASSERT_NE(whole, nullptr);
    std::vector<std::string> expected;
    for (mxml_node_t* node = mxmlFindElement(whole.get(), whole.get(), "Key", nullptr, nullptr, MXML_DESCEND); node;
         node = mxmlFindElement(node, whole.get(), "Key", nullptr, nullptr, MXML_DESCEND))
        expected.push_back(Saved(node));
    ASSERT_EQ(expected.size(), 3001u);

    LogCapture log;
    std::vector<std::string> keys;
    EXPECT_NE(ReadXml(listing.c_str(), listing.size(), XmlReading {.Element = "Key", .Each = SaveEach, .Data = &keys}),
        nullptr);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(log.Count("XML answer refused: "), 0u) << log.Text();
}

namespace {

// An element with that many attributes, written in one of the forms the parser takes.
std::string Element(int attributes, const char* form)
{
    // The forms give double-quoted values that are themselves '=', unquoted values, and
    // single-quoted values with '=' inside, with blanks and newlines around the '='.
    std::string tag = "<e";
    for (int i = 0; i < attributes; ++i) {
        std::string name = "a" + std::to_string(i);
        if (strcmp(form, "unquoted") == 0)
            tag += " " + name + "=v";
        else if (strcmp(form, "single quotes, blanks") == 0)
            tag += "\n" + name + " = 'x=y'";
        else
            tag += " " + name + "=\"=\"";
    }
    return tag + "/>";
}

// The text as UTF-16 with a byte order mark (ASCII text only).
std::string Utf16Little(const std::string& text)
{
    // The bytes FF FE mark little-endian UTF-16, so each ASCII byte is followed by a zero high
    // byte.
    std::string wide = "\xFF\xFE";
    for (char c : text) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

}  // namespace

// The bound holds for the attributes of one element however the markup around it hides '=' and
// '>' from a reader that does not parse: in comments, CDATA, instructions, declarations, values.
TEST(XmlReadingTest, TheAttributesOfOneElementAreBounded)
{
    // Each shape hides '=' or '>' before the counted element e. The shapes use comments, CDATA,
    // processing instructions, a DOCTYPE, attribute values, text, and end tags with blanks.
    struct Shape {
        const char* Name;
        std::string Before;  // before the top element
        std::string Inside;  // in the top element, before the counted one
        const char* Form;
    } shapes[] = {
        {"plain", "", "", "double quotes"},
        {"unquoted values", "", "", "unquoted"},
        {"single quotes and blanks", "", "", "single quotes, blanks"},
        {"a comment", "", "<!-- <e a=1 b=2> -> --->= -->", "double quotes"},
        {"CDATA", "", "<![CDATA[ <e a=1> ]> ]] > = ]]>", "double quotes"},
        {"an instruction", "<?xml version=\"1.0\"?><?pi a=1 > b=2 ?>", "", "double quotes"},
        {"a declaration", "<!DOCTYPE r a=b>", "", "double quotes"},
        {"values", "", "<x a=\"1>2\" b='/=\"' c=u/><y d=\">\"></y>", "double quotes"},
        {"text", "", "a=b==c &amp; d=e" + Repeat("=", 5000), "double quotes"},
        {"end tags", "", "<x></x ><y></y\n>", "double quotes"},
    };
    for (const Shape& shape : shapes) {
        // In every shape, 4096 attributes must be read and 4097 refused.
        for (int attributes : {4096, 4097}) {
            SCOPED_TRACE(std::string(shape.Name) + ", " + std::to_string(attributes));
            std::string text = shape.Before + "<r>" + shape.Inside + Element(attributes, shape.Form) + "</r>";
            bool refused = attributes > 4096;
            // What is read is what a whole parse reads.
            if (!refused) {
                // A text meant to be read must also pass a whole parse, which shows the shape
                // itself is valid XML.
                ASSERT_NE(WholeParse(text), nullptr);
            }
            LogCapture log;
            XmlTree read = ReadXml(text.c_str(), text.size(), XmlReading {.Leading = Korvan::XmlWholeDocument});
            EXPECT_EQ(read == nullptr, refused);
            EXPECT_EQ(log.Count("XML answer refused: more than 4096 attributes in one element\n"), refused ? 1u : 0u)
                << log.Text();
            if (read) {
                mxml_node_t* element = mxmlFindElement(read.get(), read.get(), "e", nullptr, nullptr, MXML_DESCEND);
                ASSERT_NE(element, nullptr);
                // A read keeps every attribute of e; none is lost to the markup before it.
                EXPECT_EQ(mxmlElementGetAttrCount(element), attributes);
            }
        }
    }

    // The parser reads a text that starts with a byte order mark as UTF-16.
    for (int attributes : {4096, 4097}) {
        SCOPED_TRACE("UTF-16, " + std::to_string(attributes));
        std::string text = Utf16Little("<r>" + Repeat("=", 5000) + Element(attributes, "double quotes") + "</r>");
        // The text goes into a temporary file that is rewound, so ReadXmlFile starts at the byte
        // order mark.
        FILE* file = tmpfile();
        ASSERT_NE(file, nullptr);
        fwrite(text.data(), 1, text.size(), file);
        rewind(file);
        LogCapture log;
        XmlTree read = Korvan::ReadXmlFile(file, XmlReading {});
        fclose(file);
        EXPECT_EQ(read == nullptr, attributes > 4096);
        EXPECT_EQ(log.Count("XML answer refused: "), attributes > 4096 ? 1u : 0u) << log.Text();
    }
}

// A whole parse of these fails and leaves nodes behind that nothing owns (the top element whose
// start tag fails; text after the top element): a read refuses them and frees all, as
// AddressSanitizer's leak check shows.
TEST(XmlReadingTest, WhatAWholeParseWouldLeakIsFreed)
{
    for (const char* text : {"<r a=\"1\"", "<r><Key>a</Key></r>\n<!-- after -->"})
        EXPECT_EQ(ReadXml(text, strlen(text), XmlReading {.Leading = Korvan::XmlWholeDocument}), nullptr) << text;
}

TEST(XmlReadingTest, EachMayGiveTheAnswerUpAndFilesReadFromTheirPosition)
{
    struct Stop {
        int Seen = 0;
        // AtSecond returns true for the first element and false for the second. The read ends
        // there and returns null, and the third f is never delivered.
        static bool AtSecond(mxml_node_t*, void* data) { return ++static_cast<Stop*>(data)->Seen < 2; }
    } stop;
    const char* text = "<r><f>1</f><f>2</f><f>3</f></r>";
    EXPECT_EQ(ReadXml(text, strlen(text), XmlReading {.Element = "f", .Each = Stop::AtSecond, .Data = &stop}), nullptr);
    EXPECT_EQ(stop.Seen, 2);

    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    fputs("skipped<r><f>1</f><f>2</f></r>", file);
    // The seek skips the seven bytes of "skipped", so the read starts at <r>.
    fseek(file, 7, SEEK_SET);
    std::vector<std::string> names;
    EXPECT_NE(Korvan::ReadXmlFile(file, XmlReading {.Element = "f", .Each = SaveEach, .Data = &names}), nullptr);
    fclose(file);
    EXPECT_EQ(names, (std::vector<std::string> {"<f>1</f>\n", "<f>2</f>\n"}));
}

TEST(XmlReadingTest, CollectorsDoubleUpToTheirLimit)
{
    // 10485760 / 33 is 317750 with remainder 10. 100 / 33 gives only 3, and the limit comes out as
    // 1024 instead.
    EXPECT_EQ(Korvan::XmlEntryLimit(100, 33), 1024u);
    EXPECT_EQ(Korvan::XmlEntryLimit(10485760, 33), 317750u);
    Array<int> items;
    // Capacity ends at exactly 100, so growth stops at the limit rather than doubling past it.
    // RoomForOneMore then refuses at limit 100 but allows one more under limit 101.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(Korvan::RoomForOneMore(items, 100));
        items.Add(i);
    }
    EXPECT_EQ(items.Capacity, 100u);
    EXPECT_FALSE(Korvan::RoomForOneMore(items, 100));
    EXPECT_TRUE(Korvan::RoomForOneMore(items, 101));
}
