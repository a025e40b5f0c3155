#include "fileservice/XmlReading.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdio_ext.h>
#include <sys/types.h>
#include <utility>

#include "Base/Log.h"

namespace Korvan {

namespace {

// An answer of fewer entries than this is never refused for its density.
constexpr uint32_t MinEntryLimit = 1024;

// Counts the attributes of each start tag in the bytes that the parser is about to read, reading
// them as Mini-XML reads them: its three encodings, the markup whose content it does not parse
// (comments, CDATA, processing instructions, declarations, end tags) and its attribute syntax
// (each attribute a name, an '=' and a value). Where a text leaves that syntax the parser stops
// reading at once; from there on every '=' counts, which bounds whatever this reading of the
// syntax might have missed.
class AttributeCounter {
public:
    // False once one element has more than XmlMaxAttributes attributes.
    bool Feed(const char* data, size_t length)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        for (size_t i = 0; i < length && !Over; ++i) {
            if (Enc == Encoding::Utf8 && Need == 0 && MarkLead == 0) {
                // Between tags only a '<' or a byte order mark matters: the bulk of a listing.
                if (State == Lex::Content) {
                    while (i < length && bytes[i] != '<' && bytes[i] < 0xFE) ++i;
                    if (i == length) break;
                } else if (State == Lex::TagName && IsPlainNameByte(bytes[i], NameLength, NameText[0])) {
                    if (NameLength < NameKept) NameText[NameLength] = static_cast<char>(bytes[i]);
                    ++NameLength;
                    Last[2] = static_cast<char>(bytes[i]);
                    continue;
                }
            }
            Byte(bytes[i]);
        }
        return !Over;
    }

private:
    enum class Lex : uint8_t {
        Content,
        TagName,
        TagEntity,  // an entity in a tag name, which the parser decodes into the name
        Declaration,
        EndTag,
        ExpectClose,  // the '>' after a '/' or '?' that ends a tag
        Instruction,
        Comment,
        CData,
        Between,  // between the attributes of a start tag
        Name,
        AfterName,
        BeforeValue,
        QuotedValue,
        Value,
        Unsure,  // the parser has stopped, or this reading lost track: every '=' counts
    };
    enum class Encoding : uint8_t { Utf8, Utf16Big, Utf16Little };

    // Room for the longest name the parser tells apart by its text: "![CDATA[".
    static constexpr size_t NameKept = 8;
    // The parser gives up on a longer entity name.
    static constexpr size_t EntityNameMost = 63;
    static constexpr int32_t NonAscii = 0x80;

    static bool IsSpace(int32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // An ASCII byte that only lengthens a tag name: neither one that ends or breaks it nor one of
    // the names the parser tells apart by their text ("?", "!--", "![CDATA[").
    static bool IsPlainNameByte(unsigned char b, size_t nameLength, char first)
    {
        if (b < '0' || b >= 0x80 || b == '<' || b == '>') return false;
        return nameLength > 0 ? first != '!' : b != '?';
    }

    static size_t Utf8Length(int32_t c)
    {
        if (c < 0x80) return 1;
        if (c < 0x800) return 2;
        if (c < 0x10000) return 3;
        return 4;
    }

    void Byte(unsigned char b)
    {
        if (Enc != Encoding::Utf8) {
            if (!HalfKept) {
                Half = b;
                HalfKept = true;
                return;
            }
            HalfKept = false;
            Char(Enc == Encoding::Utf16Big ? (Half << 8 | b) : (b << 8 | Half));
            return;
        }
        if (MarkLead) {
            // A byte order mark switches the parser to UTF-16 wherever it stands.
            unsigned char lead = std::exchange(MarkLead, 0);
            if (lead == 0xFE && b == 0xFF)
                Enc = Encoding::Utf16Big;
            else if (lead == 0xFF && b == 0xFE)
                Enc = Encoding::Utf16Little;
            else
                State = Lex::Unsure;
            return;
        }
        if (Need > 0) {
            if ((b & 0xC0) != 0x80) {
                Need = 0;
                State = Lex::Unsure;
                return;
            }
            Pending = Pending << 6 | (b & 0x3F);
            // The parser drops a UTF-8 byte order mark.
            if (--Need == 0 && Pending != 0xFEFF) Char(Pending);
            return;
        }
        if (b < 0x80) {
            Char(b);
        } else if (b == 0xFE || b == 0xFF) {
            MarkLead = b;
        } else if ((b & 0xE0) == 0xC0) {
            Pending = b & 0x1F;
            Need = 1;
        } else if ((b & 0xF0) == 0xE0) {
            Pending = b & 0x0F;
            Need = 2;
        } else if ((b & 0xF8) == 0xF0) {
            Pending = b & 0x07;
            Need = 3;
        } else {
            Char(b);
        }
    }

    void Count()
    {
        if (++Attributes > XmlMaxAttributes) Over = true;
    }

    // The last bytes of what the parser gathers in comments, CDATA and instructions, whose ends
    // it finds by them.
    void Keep(int32_t c)
    {
        size_t n = Utf8Length(c);
        for (size_t i = 0; i < n; ++i) {
            Last[0] = Last[1];
            Last[1] = Last[2];
            Last[2] = c < 0x80 ? static_cast<char>(c) : static_cast<char>(NonAscii);
        }
        Gathered += n;
    }

    void AddToName(int32_t c)
    {
        size_t n = Utf8Length(c);
        for (size_t i = 0; i < n; ++i) {
            if (NameLength < NameKept)
                NameText[NameLength] = c < 0x80 ? static_cast<char>(c) : static_cast<char>(NonAscii);
            ++NameLength;
        }
        Last[2] = c < 0x80 ? static_cast<char>(c) : static_cast<char>(NonAscii);
    }

    bool NameIs(const char* text) const
    {
        size_t n = strlen(text);
        return NameLength == n && memcmp(NameText, text, n) == 0;
    }

    // The tag's name ended with c (-1: the name alone decided, nothing more was read).
    void EndName(int32_t c)
    {
        if (NameIs("!--")) {
            State = Lex::Comment;
            memcpy(Last, "!--", sizeof(Last));
            Gathered = 0;
        } else if (NameIs("![CDATA[")) {
            State = Lex::CData;
            memcpy(Last, "TA[", sizeof(Last));
        } else if (NameLength > 0 && NameText[0] == '?') {
            State = Lex::Instruction;
        } else if (NameLength > 0 && (NameText[0] == '!' || NameText[0] == '/')) {
            State = c == '>' ? Lex::Content : NameText[0] == '!' ? Lex::Declaration : Lex::EndTag;
        } else if (IsSpace(c)) {
            State = Lex::Between;
            Attributes = 0;
        } else {
            State = c == '/' ? Lex::ExpectClose : Lex::Content;
        }
    }

    void TagNameChar(int32_t c)
    {
        if (IsSpace(c) || c == '>' || (c == '/' && NameLength > 0)) {
            EndName(c);
        } else if (c == '&') {
            EntityLength = 0;
            State = Lex::TagEntity;
        } else if (c == '<' || (c < '0' && c != '!' && c != '-' && c != '.' && c != '/')) {
            State = Lex::Unsure;
        } else {
            AddToName(c);
            if (NameIs("?") || NameIs("!--") || NameIs("![CDATA[")) EndName(-1);
        }
    }

    void TagEntityChar(int32_t c)
    {
        if (c <= '~' && (isalnum(c) || c == '#')) {
            if (EntityLength == EntityNameMost)
                State = Lex::Unsure;
            else
                EntityName[EntityLength++] = static_cast<char>(c);
            return;
        }
        EntityName[EntityLength] = 0;
        // The parser keeps the number in an int, as this does; without the ';' it gives up.
        int32_t value = -1;
        if (c == ';') {
            if (EntityName[0] == '#' && EntityName[1] == 'x')
                value = static_cast<int32_t>(strtol(EntityName + 2, nullptr, 16));
            else if (EntityName[0] == '#')
                value = static_cast<int32_t>(strtol(EntityName + 1, nullptr, 10));
            else
                value = mxmlEntityGetValue(EntityName);
        }
        if (value < ' ' && value != '\t' && value != '\n' && value != '\r') {
            State = Lex::Unsure;
            return;
        }
        // The parser takes the decoded character into the name as it is, even a '>' or a blank.
        AddToName(value);
        State = Lex::TagName;
    }

    void Char(int32_t c)
    {
        switch (State) {
        case Lex::Content:
            if (c == '<') {
                State = Lex::TagName;
                NameLength = 0;
            }
            break;
        case Lex::TagName: TagNameChar(c); break;
        case Lex::TagEntity: TagEntityChar(c); break;
        case Lex::Declaration:
        case Lex::EndTag:
            if (c == '>') State = Lex::Content;
            break;
        case Lex::ExpectClose: State = c == '>' ? Lex::Content : Lex::Unsure; break;
        case Lex::Instruction:
            if (c == '>' && Last[2] == '?')
                State = Lex::Content;
            else
                Keep(c);
            break;
        case Lex::Comment:
            if (c == '>' && Gathered >= 2 && Last[0] != '-' && Last[1] == '-' && Last[2] == '-')
                State = Lex::Content;
            else
                Keep(c);
            break;
        case Lex::CData:
            if (c == '>' && Last[1] == ']' && Last[2] == ']')
                State = Lex::Content;
            else
                Keep(c);
            break;
        case Lex::Between:
            if (IsSpace(c)) break;
            if (c == '/' || c == '?') {
                State = Lex::ExpectClose;
            } else if (c == '>') {
                State = Lex::Content;
            } else if (c == '<') {
                State = Lex::Unsure;
            } else {
                Count();
                // The parser refuses a quoted attribute name once it has read it.
                State = c == '"' || c == '\'' ? Lex::Unsure : Lex::Name;
            }
            break;
        case Lex::Name:
            if (IsSpace(c))
                State = Lex::AfterName;
            else if (c == '=')
                State = Lex::BeforeValue;
            else if (c == '/' || c == '>' || c == '?')
                State = Lex::Unsure;
            break;
        case Lex::AfterName:
            if (c == '=')
                State = Lex::BeforeValue;
            else if (!IsSpace(c))
                State = Lex::Unsure;
            break;
        case Lex::BeforeValue:
            if (IsSpace(c)) break;
            if (c == '"' || c == '\'') {
                Quote = c;
                State = Lex::QuotedValue;
            } else {
                State = Lex::Value;
            }
            break;
        case Lex::QuotedValue:
            if (c == Quote) State = Lex::Between;
            break;
        case Lex::Value:
            if (IsSpace(c) || c == '=')
                State = Lex::Between;
            else if (c == '/')
                State = Lex::ExpectClose;
            else if (c == '>')
                State = Lex::Content;
            break;
        case Lex::Unsure:
            if (c == '=') Count();
            break;
        }
    }

    Lex State = Lex::Content;
    Encoding Enc = Encoding::Utf8;
    bool HalfKept = false;
    int32_t Half = 0;
    unsigned char MarkLead = 0;
    int32_t Pending = 0;
    int Need = 0;
    char NameText[NameKept] = {};
    size_t NameLength = 0;
    char EntityName[EntityNameMost + 1] = {};
    size_t EntityLength = 0;
    char Last[3] = {};
    size_t Gathered = 0;
    int32_t Quote = 0;
    uint32_t Attributes = 0;
    bool Over = false;
};

struct ReadState {
    const XmlReading* Reading = nullptr;
    const char* Text = nullptr;  // the source: a text of Length bytes, or File
    size_t Length = 0;
    size_t Offset = 0;
    FILE* File = nullptr;

    // The parser hangs the document below a node of ours, so that whatever it leaves behind on
    // a failure (an element whose start tag fails has no other owner) goes with that node.
    mxml_node_t* Holder = nullptr;
    mxml_node_t* Top = nullptr;   // the document's first node, the top node of a whole parse
    bool TopIsDirective = false;  // then the nodes that follow it are its children
    uint32_t Leading = 0;         // nodes still to keep from the start
    mxml_node_t* Held = nullptr;  // the outermost open element of the reading's name
    uint32_t Kept = 0;            // nodes kept at once
    uint32_t Depth = 0;
    AttributeCounter Attributes;
    bool Stopped = false;
};

void Refuse(ReadState& state, const char* why, uint32_t bound)
{
    Log("XML answer refused: more than %u %s\n", bound, why);
    state.Stopped = true;
}

// Once a read stops, its source ends: the parser fails at the next few bytes it has buffered.
ssize_t ReadSource(void* cookie, char* buffer, size_t size)
{
    ReadState& state = *static_cast<ReadState*>(cookie);
    if (state.Stopped) return 0;
    size_t n;
    if (state.File) {
        n = fread(buffer, 1, size, state.File);
    } else {
        n = std::min(size, state.Length - state.Offset);
        memcpy(buffer, state.Text + state.Offset, n);
        state.Offset += n;
    }
    // Mini-XML compares each attribute with all before it: the count of one element is bounded
    // before it is parsed, since the parser reports no node until its last attribute.
    if (!state.Attributes.Feed(buffer, n)) {
        Refuse(state, "attributes in one element", XmlMaxAttributes);
        return 0;
    }
    return static_cast<ssize_t>(n);
}

// Kept nodes are retained; every other node is freed by the parser right after its event (or
// at its close, for an element), so the tree holds only the kept nodes and the open elements.
void Keep(ReadState& state, mxml_node_t* node)
{
    mxmlRetain(node);
    if (++state.Kept > XmlMaxKeptNodes) Refuse(state, "nodes kept at once", XmlMaxKeptNodes);
}

void HandElements(ReadState& state, mxml_node_t* outermost)
{
    const XmlReading& reading = *state.Reading;
    for (mxml_node_t* node = outermost; node && !state.Stopped;
         node = mxmlFindElement(node, outermost, reading.Element, nullptr, nullptr, MXML_DESCEND)) {
        if (reading.Each && !reading.Each(node, reading.Data)) state.Stopped = true;
    }
}

void OnEvent(mxml_node_t* node, mxml_sax_event_t event, void* data)
{
    ReadState& state = *static_cast<ReadState*>(data);
    if (state.Stopped || !node) return;
    const XmlReading& reading = *state.Reading;

    if (event == MXML_SAX_ELEMENT_CLOSE) {
        --state.Depth;
        if (node == state.Held) {
            HandElements(state, node);
            // Unless it is the top node, the parser frees it now with everything kept below it.
            state.Held = nullptr;
            state.Kept = 1;
        }
        return;
    }
    bool open = event == MXML_SAX_ELEMENT_OPEN;
    if (open && ++state.Depth > XmlMaxDepth) {
        Refuse(state, "elements open at once", XmlMaxDepth);
        return;
    }

    // A whole parse takes the first node as the top one and fails on text before it and on a
    // second top node, unless the first is a directive, which then holds all that follows.
    bool top = false;
    if (mxmlGetParent(node) == state.Holder) {
        if (!state.Top) {
            if (event == MXML_SAX_DATA) {
                state.Stopped = true;
                return;
            }
            top = true;
            state.Top = node;
            state.TopIsDirective = event == MXML_SAX_DIRECTIVE;
        } else if (!state.TopIsDirective) {
            // Text after the top element belongs to no tree.
            if (event != MXML_SAX_DATA) state.Stopped = true;
            return;
        }
    }
    if (reading.Element) {
        if (top || state.Held) Keep(state, node);
        // As in a search below the top node of a whole parse, the top node itself is not handed.
        if (!top && !state.Held && open && strcmp(mxmlGetElement(node), reading.Element) == 0) state.Held = node;
    } else if (top || state.Leading > 0) {
        if (state.Leading > 0) --state.Leading;
        Keep(state, node);
    }
}

XmlTree Read(ReadState& state, const XmlReading& reading)
{
    state.Reading = &reading;
    state.Leading = reading.Leading;
    // The parser reads through a stream of ours, so that a read can be ended from its events.
    cookie_io_functions_t functions {ReadSource, nullptr, nullptr, nullptr};
    std::unique_ptr<FILE, int (*)(FILE*)> source(fopencookie(&state, "r", functions), fclose);
    // No XML name holds a control character: no close tag can match the holder's.
    XmlTree holder(mxmlNewElement(nullptr, "\x01"));
    if (!source || !holder) return nullptr;
    __fsetlocking(source.get(), FSETLOCKING_BYCALLER);
    state.Holder = holder.get();
    if (!mxmlSAXLoadFile(holder.get(), source.get(), MXML_OPAQUE_CALLBACK, OnEvent, &state) || state.Stopped ||
        !state.Top)
        return nullptr;
    mxml_node_t* top = state.Top;
    if (state.TopIsDirective) {
        for (mxml_node_t* node = mxmlGetNextSibling(top); node; node = mxmlGetNextSibling(top)) {
            mxmlRemove(node);
            mxmlAdd(top, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, node);
        }
    }
    mxmlRemove(top);
    return XmlTree(top);
}

}  // namespace

XmlTree ReadXml(const char* text, size_t length, const XmlReading& reading)
{
    ReadState state;
    state.Text = text;
    const void* end = memchr(text, 0, length);
    state.Length = end ? static_cast<size_t>(static_cast<const char*>(end) - text) : length;
    return Read(state, reading);
}

XmlTree ReadXmlFile(FILE* file, const XmlReading& reading)
{
    ReadState state;
    state.File = file;
    return Read(state, reading);
}

const char* FirstChildText(mxml_node_t* element)
{
    mxml_node_t* child = mxmlGetFirstChild(element);
    return child ? mxmlGetOpaque(child) : nullptr;
}

uint32_t XmlEntryLimit(uint64_t length, uint64_t bytesPerEntry)
{
    uint64_t limit = length / bytesPerEntry;
    if (limit < MinEntryLimit) return MinEntryLimit;
    return limit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit);
}

}  // namespace Korvan
