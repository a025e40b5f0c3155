#pragma once
// Reads XML answers through Mini-XML's SAX interface, so that an answer never stands in memory
// as a whole tree: only the nodes that the caller reads are kept while the rest streams by.
// Any thread; each read is independent of every other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <mxml.h>

#include "Base/Container/Array.h"

namespace Korvan {

// Bounds of one read that no real answer comes near; an answer that passes one is refused
// whole, as if it were not XML.
constexpr uint32_t XmlMaxDepth = 256;        // elements open at once
constexpr uint32_t XmlMaxKeptNodes = 16384;  // nodes kept at once (one node costs about 100 bytes)
constexpr uint32_t XmlMaxAttributes = 4096;  // attributes of one element

// Leading: keep the whole document (within XmlMaxKeptNodes).
constexpr uint32_t XmlWholeDocument = UINT32_MAX;

// What one read keeps of a document. The document's top node is always kept.
struct XmlReading {
    // Nodes kept from the start of the document, in document order, the top node first.
    uint32_t Leading = 0;
    // When set, Leading is not used: every element of this name below the top node is handed
    // to Each once it is closed, with its whole subtree, and freed afterwards. Elements of the
    // name nested in one another are handed on in document order when the outermost one
    // closes. Each returns false to give the document up.
    const char* Element = nullptr;
    bool (*Each)(mxml_node_t* element, void* data) = nullptr;
    void* Data = nullptr;
};

struct XmlTreeDeleter {
    void operator()(mxml_node_t* tree) const { mxmlDelete(tree); }
};
using XmlTree = std::unique_ptr<mxml_node_t, XmlTreeDeleter>;

// The document's top node with what the reading keeps (element content as opaque text), or
// null when the text is not well-formed XML, passes a bound or was given up. The text ends at
// its first NUL byte or after length bytes; the file is read from its current position.
XmlTree ReadXml(const char* text, size_t length, const XmlReading& reading);
XmlTree ReadXmlFile(FILE* file, const XmlReading& reading);

// The text of the element's first child: null when it has none or the child holds no text.
const char* FirstChildText(mxml_node_t* element);

// The most entries that a collector takes from an answer of length bytes whose real entries
// take at least bytesPerEntry bytes each; small answers may always hold a few.
uint32_t XmlEntryLimit(uint64_t length, uint64_t bytesPerEntry);

// Room for one more of at most limit entries: false at the limit. The array doubles, so that
// collecting stays linear, but never grows past the limit.
template <typename T>
bool RoomForOneMore(Array<T>& items, uint32_t limit)
{
    if (items.ItemCount >= limit) return false;
    if (items.ItemCount < items.Capacity) return true;
    uint32_t grow = std::min(std::max(items.Capacity, Array<T>::GrowthStep), limit - items.Capacity);
    return items.Reserve(grow);
}

}  // namespace Korvan
