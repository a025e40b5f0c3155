#include "fileservice/XmlReading.h"

#include <cstring>
#include <stdio_ext.h>
#include <sys/types.h>

#include "Base/Log.h"

namespace Korvan {

namespace {

// An answer of fewer entries than this is never refused for its density.
constexpr uint32_t MinEntryLimit = 1024;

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
    uint32_t Equals = 0;  // '=' read since the last node, a bound on the attributes of one element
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
    state.Equals += static_cast<uint32_t>(std::count(buffer, buffer + n, '='));
    if (state.Equals > XmlMaxAttributes) {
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
    state.Equals = 0;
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
