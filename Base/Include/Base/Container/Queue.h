#pragma once
// Ring buffer with a power-of-two capacity that grows by doubling up to a
// limit, or works over 32 slots of caller storage. No lock: any thread may use a
// queue, and one shared between threads is guarded by its user.
#include <cstdint>
#include <new>
#include <utility>

#include "Base/Log.h"

template <typename T>
class Queue {
public:
    // The slots a queue starts with, the least it may hold, and the size of caller storage.
    static constexpr uint32_t InitialCapacity = 32;

    T* Items = nullptr;
    T Dummy {};
    uint32_t Capacity = 0;
    uint32_t MaxCapacity = 0;
    uint32_t ReadPos = 0;
    uint32_t WritePos = 0;
    bool Dynamic = true;

    explicit Queue(uint32_t maxCapacity)
    {
        uint32_t max = 1;
        while (max < maxCapacity && max < 0x80000000u) max <<= 1;
        MaxCapacity = max < InitialCapacity ? InitialCapacity : max;
        Items = new T[InitialCapacity]();
        Capacity = InitialCapacity;
    }

    // Over caller storage of exactly InitialCapacity elements; never grows or releases it.
    explicit Queue(T* storage) : Items(storage), Capacity(InitialCapacity), MaxCapacity(InitialCapacity), Dynamic(false)
    {
        for (uint32_t i = 0; i < InitialCapacity; ++i) Items[i] = T();
    }

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    ~Queue()
    {
        if (Dynamic) delete[] Items;
        Items = nullptr;
    }

    uint32_t Count() const { return WritePos - ReadPos; }

    bool Enqueue(const T& item)
    {
        ASSERT(ReadPos <= WritePos);
        if (Count() < Capacity) {
            Items[WritePos++ & (Capacity - 1)] = item;
            return true;
        }
        // item may live in the storage that growing releases: copy it first.
        T held(item);
        if (!Grow()) {
            Log("ERROR: Queue is full and can't grow, can't insert more elements\n");
            return false;
        }
        Items[WritePos++ & (Capacity - 1)] = std::move(held);
        return true;
    }

    // The element stays in its slot until overwritten: copy it at once.
    T& Dequeue()
    {
        ASSERT(ReadPos <= WritePos);
        if (Count() == 0) {
            Log("ERROR: Queue is empty, can't dequeue more elements\n");
            Dummy = T();
            return Dummy;
        }
        return Items[ReadPos++ & (Capacity - 1)];
    }

    T& Peek(uint32_t n)
    {
        ASSERT(ReadPos <= WritePos);
        if (n >= Count()) {
            Log("ERROR: Queue doesn't contain enougth entries, can't peek %d element\n", static_cast<int>(n));
            Dummy = T();
            return Dummy;
        }
        return Items[(ReadPos + n) & (Capacity - 1)];
    }

    bool Grow()
    {
        ASSERT(ReadPos <= WritePos);
        if (!Dynamic || Capacity >= MaxCapacity) return false;
        uint32_t newCapacity = 2 * Capacity < MaxCapacity ? 2 * Capacity : MaxCapacity;
        T* items = new (std::nothrow) T[newCapacity]();
        if (!items) return false;
        uint32_t count = Count();
        for (uint32_t i = 0; i < count; ++i) items[i] = Items[(ReadPos + i) & (Capacity - 1)];
        delete[] Items;
        Items = items;
        ReadPos = 0;
        WritePos = count;
        Capacity = newCapacity;
        return true;
    }
};
