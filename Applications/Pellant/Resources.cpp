/*
 * Keeps run-time copies of resource data in a list that FindResourceData searches before the
 * compiled-in table, so an added id hides a compiled one until RemoveAddedResources empties the
 * list.
 */
#include "Pellant/Resources.h"

#include <vector>

namespace {

struct AddedResource {
    uint16_t Id;
    std::vector<unsigned char> Data;
};

std::vector<AddedResource> AddedResources;

}  // namespace

bool FindResourceData(uint16_t id, const unsigned char*& data, size_t& size)
{
    for (const AddedResource& added : AddedResources) {
        if (added.Id == id) {
            data = added.Data.data();
            size = added.Data.size();
            return true;
        }
    }
    for (size_t i = 0; i < CompiledResourceCount; ++i) {
        if (CompiledResources[i].Id == id) {
            data = CompiledResources[i].Data;
            size = CompiledResources[i].Size;
            return true;
        }
    }
    return false;
}

void AddResourceData(uint16_t id, const unsigned char* data, size_t size)
{
    for (AddedResource& added : AddedResources) {
        if (added.Id == id) {
            // An id added again keeps its single entry, and the new bytes replace the old ones.
            added.Data.assign(data, data + size);
            return;
        }
    }
    AddedResources.push_back({id, std::vector<unsigned char>(data, data + size)});
}

void RemoveAddedResources()
{
    AddedResources.clear();
}
