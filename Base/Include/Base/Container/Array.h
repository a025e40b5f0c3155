#pragma once
// Growable array with a spare element that absorbs bad indexes. No lock: any
// thread may use an array, and one shared between threads is guarded by its user.
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "Base/Log.h"

template <typename T>
class Array {
public:
    // The fewest slots a growth adds.
    static constexpr uint32_t GrowthStep = 8;

    T* Items = nullptr;
    T Dummy {};
    uint32_t ItemCount = 0;
    uint32_t Capacity = 0;
    bool CanGrow = true;
    bool Owned = true;
    bool Invalid = false;

    explicit Array(uint32_t capacity = 0)
    {
        if (capacity > 0) {
            Items = new (std::nothrow) T[capacity]();
            if (Items) Capacity = capacity;
        }
    }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array(Array&& other) noexcept { Swap(other); }
    Array& operator=(Array&& other) noexcept
    {
        if (this != &other) Swap(other);
        return *this;
    }
    ~Array()
    {
        if (Owned) delete[] Items;
        Items = nullptr;
    }

    uint32_t Count() const { return Invalid ? 0 : ItemCount; }

    T& operator[](uint32_t index)
    {
        if (index < ItemCount) return Items[index];
        Log("Access out of bounds: %d / %d\n", static_cast<int>(index), static_cast<int>(ItemCount));
        return Dummy;
    }
    const T& operator[](uint32_t index) const { return const_cast<Array*>(this)->operator[](index); }

    // A full array grows by 8 slots, so n adds one at a time move about n * n / 16
    // elements (625 million for 100,000): a caller that knows its count calls
    // ReserveRoom first.
    bool Add(const T& item)
    {
        if (ItemCount < Capacity) {
            Items[ItemCount++] = item;
            return true;
        }
        // item may be one of our own elements: it is copied into the new
        // storage before the old one is released.
        return MakeRoom(1, &item);
    }

    // Room for n more elements; returns the first new slot.
    T* AddN(uint32_t n, bool zero)
    {
        if (!MakeRoom(n)) return nullptr;
        T* first = Items + ItemCount;
        ItemCount += n;
        if (zero) {
            if constexpr (std::is_trivially_copyable_v<T>) {
                memset(static_cast<void*>(first), 0, sizeof(T) * n);
            } else {
                for (uint32_t i = 0; i < n; ++i) first[i] = T();
            }
        }
        return first;
    }

    bool Reserve(uint32_t n)
    {
        if (!CanGrow || !Owned) return false;
        return Regrow(Capacity + n);
    }

    // Room for n more elements than are in use, grown to exactly that when
    // short; false when the array cannot hold them.
    bool ReserveRoom(uint32_t n)
    {
        uint64_t needed = static_cast<uint64_t>(ItemCount) + n;
        if (needed <= Capacity) return true;
        if (needed > UINT32_MAX) return false;
        return Reserve(static_cast<uint32_t>(needed - Capacity));
    }

    // Destroys the elements in use; the storage stays.
    void Clear()
    {
        for (uint32_t i = 0; i < ItemCount; ++i) {
            Items[i].~T();
            new (&Items[i]) T();
        }
        ItemCount = 0;
    }

    void RemoveLast()
    {
        if (ItemCount > 0) --ItemCount;
    }

    T* begin() { return Items; }
    T* end() { return Items + Count(); }
    const T* begin() const { return Items; }
    const T* end() const { return Items + Count(); }

private:
    // Grows by the larger of 8 slots and twice the shortfall. A given item is
    // appended as part of the growth.
    bool MakeRoom(uint32_t n, const T* item = nullptr)
    {
        uint64_t needed = static_cast<uint64_t>(ItemCount) + n;
        if (needed <= Capacity) return true;
        if (!CanGrow || !Owned) return false;
        uint64_t shortfall = needed - Capacity;
        uint64_t extra = 2 * shortfall > GrowthStep ? 2 * shortfall : GrowthStep;
        if (Capacity + extra > UINT32_MAX) return false;
        return Regrow(static_cast<uint32_t>(Capacity + extra), item);
    }

    // Elements are moved, not copied, so that a regrow never copies what they
    // own (a String's text).
    bool Regrow(uint32_t newCapacity, const T* item = nullptr)
    {
        T* items = new (std::nothrow) T[newCapacity]();
        if (!items) return false;
        // Only Add hands an item over, and only elements that can be copied are added so.
        if constexpr (std::is_copy_assignable_v<T>) {
            if (item) items[ItemCount] = *item;
        }
        for (uint32_t i = 0; i < ItemCount; ++i) items[i] = std::move(Items[i]);
        delete[] Items;
        Items = items;
        Capacity = newCapacity;
        if (item) ++ItemCount;
        return true;
    }

    void Swap(Array& other)
    {
        std::swap(Items, other.Items);
        std::swap(ItemCount, other.ItemCount);
        std::swap(Capacity, other.Capacity);
        std::swap(CanGrow, other.CanGrow);
        std::swap(Owned, other.Owned);
        std::swap(Invalid, other.Invalid);
    }
};
